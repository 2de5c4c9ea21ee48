"""Board configuration.

Stand-in for the configuration module that a lab supplies; not part of the
deliverables. It answers the per-board lookups that the board handles make.

The table is read from a JSON file: the path named by the environment
variable ``TESK_BOARD_CONFIG``, or else ``config/emulator.json`` at the
repository root (the board emulator's boards). Format::

    {
      "version": "v9",                 # hardware generation, one for all boards
      "netif": "lo",                   # process-wide default interface
      "netif_ip": "127.0.0.1",         # process-wide default local address
      "boards": {
        "AWG1": {"mac": "02:00:00:00:00:01", "ip": "127.0.0.2", "port": 31001,
                 "socket_type": "datagramsocket", "channels": 4,
                 "samplerate": 2e9, "delay": 0,
                 "netif": "eth0", "netif_ip": "10.0.0.1"}
      },
      "transparent": {"02:00:00:00:00:01": "02:00:00:00:00:99"}
    }

Every key is optional; a missing one answers None. Pass-through ports are
looked up by the board's MAC text, case-insensitively. Tests install their
own table with ``install(table)``, which returns the previous one.
"""
import json
import os

ENV_VAR = "TESK_BOARD_CONFIG"
DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "config", "emulator.json")

_table = None


def load(path=None):
    """Read the table from `path` (default: $TESK_BOARD_CONFIG or the emulator's file) and install it."""
    path = path or os.environ.get(ENV_VAR) or DEFAULT_PATH
    with open(path, encoding="utf-8") as f:
        table = json.load(f)
    if not isinstance(table, dict):
        raise ValueError("board configuration %s: the top level must be a JSON object" % path)
    install(table)
    return table


def install(table):
    """Install `table` (a dict of the documented format); returns the previous table (None if none was loaded)."""
    global _table
    previous = _table
    _table = table
    return previous


def table():
    if _table is None:
        load()
    return _table


def _board(host, key):
    board = table().get("boards", {}).get(host)
    if board is None:
        return None
    return board.get(key)


def QueryZeltaVersion():
    return table().get("version")


def GetNetif():
    return table().get("netif")


def GetNetifIP():
    return table().get("netif_ip")


def QueryHostMac(host):
    return _board(host, "mac")


def QueryHostIp(host):
    return _board(host, "ip")


def QueryHostPort(host):
    return _board(host, "port")


def QueryHostSocketType(host):
    return _board(host, "socket_type")


def QueryHostChannels(host):
    return _board(host, "channels")


def QueryHostSamplerate(host):
    return _board(host, "samplerate")


def QueryHostDelay(host):
    return _board(host, "delay")


def QueryHostNetIface(host):
    return _board(host, "netif")


def QueryHostNetIfaceIP(host):
    return _board(host, "netif_ip")


def QueryTransparent(mac):
    """The relay port's MAC text for a board's MAC text, or None when it has no pass-through port."""
    ports = table().get("transparent") or {}
    key = mac.lower() if isinstance(mac, str) else mac
    for k, v in ports.items():
        if k.lower() == key:
            return v
    return None
