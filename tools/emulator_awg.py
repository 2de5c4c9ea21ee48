"""An emulated AWG board: the board emulator that also takes what the AWG
board handle (src.awg.teskfpga) sends and keeps, per channel, what the board
would play.

Per channel it keeps the SRAM content and the jump table, each with the
ping-pong half it was sent to, the first-wave index that came before the
jump table, the amplitude and offset codes, the register instruction (mode,
cycles, delays, trigger address, keep mode) with the run state it sets, the
IIR stages and FIR taps, and how often the channel was reset; `played()`
renders one pass of the jump table over the SRAM content. Readback requests
get the 70-byte reply of the board emulator; `ignore_readbacks` leaves that
many of them unanswered first. `events` lists what the board was told, in
arrival order: ("readback",), ("reset", ch), ("firstwave", index), ("reg",
ch, mode), ("amplitude", ch, code), ("offset", ch, code), ("iir", ch,
stage), and ("sram" | "jumptable" | "fir", ch) once a whole content has
arrived; channels count from 0. `settle()` (of the base) waits until the
board has handled everything sent to it before.
"""
import socket
import struct

import numpy as np
from prettytable import PrettyTable

from src.awg import registry as reg_fields
from src.awg import teskfpga as wire
from src.jumptable import common
from src.jumptable.jumptable import ENTRY, OP_WAVE
from tools.emulator import BOARD_PORT, BoardEmulator

SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
RCVBUF = 64 << 20  # room for a long upload while the board thread catches up
IDLE_UNIT = 32     # samples per count of an idle entry
MODES = {0: "stopped", 1: "master", 2: "test", 3: "slave"}
CONTENT_KINDS = {wire.KIND_SRAM: "sram", wire.KIND_JUMPTABLE: "jumptable", wire.KIND_FIR: "fir"}


class Channel:
    """What one channel of the board holds."""

    def __init__(self, index, word):
        self.index = index
        self.word = word              # samples per SRAM address
        self.sram = b""
        self.sram_ping_pong = None
        self.jumptable = b""
        self.jumptable_ping_pong = None
        self.firstwave = None
        self.amplitude_code = None    # 0..32768
        self.offset_code = None       # -32768..32767
        self.mode = None
        self.running = False
        self.numcycles = self.numdelay = self.startdelay = None
        self.trig_address = None
        self.keep_mode = None
        self.marker = None
        self.iir = {}                 # stage -> (b0, b1, a1)
        self.fir = None
        self.resets = 0

    def entries(self):
        """The jump table as (op, index, param, from_address, to_address) tuples."""
        return [ENTRY.unpack_from(self.jumptable, i) for i in range(0, len(self.jumptable) - ENTRY.size + 1, ENTRY.size)]

    def played(self):
        """The int16 samples of one pass of the jump table: waves over their SRAM words, idles as zeros."""
        sram = np.frombuffer(self.sram, dtype="<i2")
        parts = []
        for op, _, param, start, stop in self.entries():
            if op == OP_WAVE:
                parts += [sram[start * self.word:(stop + 1) * self.word]] * param
            elif op == common.OP_IDLE:
                parts.append(np.zeros(param * IDLE_UNIT, dtype=np.int16))
            elif op == common.OP_END:
                break
        return np.concatenate(parts).astype(np.int16) if parts else np.zeros(0, dtype=np.int16)

    def summary(self):
        """What the channel holds, as a person wants to read it: column name -> text."""
        played = self.played()
        if self.mode is None:
            state = "-"
        else:
            state = "%s, %s" % (MODES.get(self.mode, self.mode), "running" if self.running else "reset")
        return {
            "channel": "CH%d" % (self.index + 1),
            "state": state,
            "passes": "-" if self.numcycles is None else ("endless" if self.numcycles == 0 else self.numcycles),
            "keep mode": "-" if self.keep_mode is None else self.keep_mode,
            "amplitude": "-" if self.amplitude_code is None else "%.4f" % (self.amplitude_code / 32768),
            "offset": "-" if self.offset_code is None else "%.4f" % (self.offset_code / 32768),
            "SRAM bytes": len(self.sram),
            "jump table": "%d entries" % len(self.entries()),
            "samples per pass": len(played),
            "peak code": int(np.abs(played.astype(np.int32)).max()) if len(played) else 0,
        }


class AWGBoardEmulator(BoardEmulator):
    """An AWG board of `channels` channels answering on (ip, port) until close()."""

    def __init__(self, ip="127.0.0.2", port=BOARD_PORT, channels=4, word=8):
        # set before the board's thread starts
        self.channels = [Channel(i, word) for i in range(channels)]
        self.firstwave = None        # the last first-wave index, taken by the next jump table
        self.ignore_readbacks = 0
        self.events = []             # what the board was told, in arrival order (see below)
        self.errors = []             # transfers that went wrong, as text
        self.unknown = []            # packets the board does not know
        self._transfers = {}         # (kind, channel) -> [buffer, bytes received]
        super().__init__(ip, port)
        try:
            self._sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RCVBUF)
        except OSError:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)

    def table(self):
        """Every channel's summary as a text table."""
        rows = [ch.summary() for ch in self.channels]
        table = PrettyTable(list(rows[0]))
        for row in rows:
            table.add_row(list(row.values()))
        return table.get_string()

    def close(self):
        self._stop.set()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"", (self.ip, self.port))  # the board's thread stops at once, not at its next poll
        super().close()

    def answers(self, payload, addr):
        if self.responder is not None:
            return super().answers(payload, addr)
        size = len(payload)
        if size == wire.CHUNK_LEN:
            self._chunk(payload)
        elif size == 58:
            return self._register(payload, addr)
        elif size == 80:
            self._parameter(payload)
        elif size == 14:
            self._iir(payload)
        else:
            self.unknown.append(payload)
        return []

    # -- packets ------------------------------------------------------------------
    def _channel(self, index, payload):
        if index < len(self.channels):
            return self.channels[index]
        self.errors.append("channel %d beyond the board's %d" % (index, len(self.channels)))
        self.unknown.append(payload)
        return None

    def _register(self, p, addr):
        if p[reg_fields.READBACK]:
            self.events.append(("readback",))
            if self.ignore_readbacks > 0:
                self.ignore_readbacks -= 1
                return []
            return super().answers(p, addr)
        if p[reg_fields.RESET]:
            ch = self._channel(p[reg_fields.CHANNEL], p)
            self.events.append(("reset", p[reg_fields.CHANNEL]))
            if ch:
                ch.resets += 1
                ch.running = False
        elif p[reg_fields.START] == wire.START_FIRSTWAVE:
            self.firstwave = struct.unpack_from("<H", p, reg_fields.NUM_CYCLES)[0]
            self.events.append(("firstwave", self.firstwave))
        elif p[reg_fields.START] == wire.START_REG:
            ch = self._channel(p[reg_fields.CHANNEL], p)
            self.events.append(("reg", p[reg_fields.CHANNEL], p[reg_fields.SYNC]))
            if ch:
                ch.mode = p[reg_fields.SYNC]
                ch.running = ch.mode != 0
                ch.numcycles, = struct.unpack_from("<H", p, reg_fields.NUM_CYCLES)
                ch.numdelay, = struct.unpack_from("<I", p, reg_fields.NUM_DELAY)
                ch.trig_address = p[reg_fields.SRAM_ADR_TRIG0:reg_fields.SRAM_ADR_TRIG2 + 1].hex()
                ch.startdelay, = struct.unpack_from("<H", p, reg_fields.STARTDELAY_LOW)
                ch.keep_mode = p[wire.KEEP_MODE]
                ch.marker = p[reg_fields.MARKER]
        else:
            self.unknown.append(p)
        return []

    def _parameter(self, p):
        ch = self._channel(p[0], p)
        if ch is None:
            return
        enabled = p[2]
        if enabled & 0x02:
            ch.amplitude_code, = struct.unpack_from("<H", p, 8)
            self.events.append(("amplitude", ch.index, ch.amplitude_code))
        if enabled & 0x04:
            ch.offset_code, = struct.unpack_from("<h", p, 10)
            self.events.append(("offset", ch.index, ch.offset_code))

    def _iir(self, p):
        ch = self._channel(p[0] & 0x03, p)
        if ch:
            scale = float(1 << wire.COE_FRAC_BITS)
            ch.iir[p[0] >> 2] = tuple(v / scale for v in struct.unpack_from("<iii", p, 2))
            self.events.append(("iir", ch.index, p[0] >> 2))

    def _chunk(self, p):
        kind, index, ping_pong, offset, total, size = wire.CHUNK_HEADER.unpack_from(p)
        ch = self._channel(index, p)
        if ch is None:
            return
        key = (kind, index)
        if offset == 0:
            if key in self._transfers:
                self.errors.append("CH%d: transfer of kind %d cut short" % (index + 1, kind))
            self._transfers[key] = [bytearray(total), 0]
        transfer = self._transfers.get(key)
        if transfer is None or offset != transfer[1] or len(transfer[0]) != total or offset + size > total:
            self.errors.append("CH%d: chunk at %d of %d out of order" % (index + 1, offset, total))
            self._transfers.pop(key, None)
            return
        transfer[0][offset:offset + size] = p[wire.CHUNK_HEADER.size:wire.CHUNK_HEADER.size + size]
        transfer[1] += size
        if transfer[1] < total:
            return
        content = bytes(self._transfers.pop(key)[0])
        self.events.append((CONTENT_KINDS.get(kind, kind), index))
        if kind == wire.KIND_SRAM:
            ch.sram, ch.sram_ping_pong = content, ping_pong
        elif kind == wire.KIND_JUMPTABLE:
            ch.jumptable, ch.jumptable_ping_pong, ch.firstwave = content, ping_pong, self.firstwave
        elif kind == wire.KIND_FIR:
            ch.fir = np.frombuffer(content, dtype="<i4") / float(1 << wire.COE_FRAC_BITS)
        else:
            self.errors.append("CH%d: unknown content kind %d" % (index + 1, kind))
