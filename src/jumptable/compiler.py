"""Jump-table compiler: turns a jump-table description into a Jumptable.

Stand-in for the lab's jump-table compiler; not part of the deliverables.

A description maps entry names to entries, played in order:
    {"type": "wave", "waveType": <wave name in the SRAM image>, "count": n}
        one wave entry over the wave's addresses, played n times (default 1);
    {"type": "idle", "count": n}
        an idle of n units of 32 samples at the address reached so far.
Entries may hold further keys, which are ignored. Entries that are not
dicts with a "type" (such as a falsy "counters" setting) carry no table
entry. A wave entry naming no wave of the image raises UnknownWaveError; an
entry of another type raises ValueError. The table ends with an end entry;
its `_firstwave_index` is the position of its first wave entry.
"""
import operator

from .jumptable import Jumptable


class UnknownWaveError(ValueError):
    """A wave entry names a wave that the SRAM image does not hold."""


class Compiler(object):
    def __init__(self, sram, **kwargs):
        self.sram = sram
        self.dds_requests = []  # (loader, channel) of each set_dds call

    def compile(self, jt_settings):
        addresses = self.sram.getSramAddressList()
        table = Jumptable()
        cursor = self.sram.BaseAddress
        first = None
        for name, entry in jt_settings.items():
            if not isinstance(entry, dict) or "type" not in entry:
                continue
            kind = entry["type"]
            if kind == "wave":
                wave = entry.get("waveType")
                if wave not in addresses:
                    raise UnknownWaveError("jump-table entry {!r}: no wave {!r} in the SRAM image".format(name, wave))
                start, stop = addresses[wave][0], addresses[wave][1]
                if first is None:
                    first = table.length()
                table.append(table.wave(self._count(name, entry, 1), start, stop))
                cursor = stop
            elif kind == "idle":
                table.append(table.idle(self._count(name, entry, 0), cursor, cursor))
            else:
                raise ValueError("jump-table entry {!r}: unknown type {!r}".format(name, kind))
        table.append(table.end(cursor, cursor))
        table._firstwave_index = 0 if first is None else first
        return table

    @staticmethod
    def _count(name, entry, default):
        count = entry.get("count", default)
        try:
            count = operator.index(count)
        except TypeError:
            raise TypeError("jump-table entry {!r}: count must be an integer, got {!r}".format(name, count)) from None
        if count < 0:
            raise ValueError("jump-table entry {!r}: count {} is negative".format(name, count))
        return count

    def set_dds(self, dds_load, channel=0):
        """Keep the board's DDS loader for `channel`; this stand-in loads nothing."""
        self.dds_requests.append((dds_load, channel))
