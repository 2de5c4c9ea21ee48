"""The package's main use, end to end, against the board emulator on loopback.

Run by the README's first command. It starts an emulated board at the address
that config/emulator.json gives board AWG1, opens the board's handle
(DeviceBase, which picks the UDP transport from the configuration), sends a
readback request through it, receives the 70-byte reply by its length and
prints it decoded.
"""
import struct
import sys

from src.infrastructure import config
from src.infrastructure.devicebase import DeviceBase
from tools.emulator import BoardEmulator

BOARD = "AWG1"


def readback_request():
    request = bytearray(58)
    request[3] = 1  # readback
    return bytes(request)


def decode_readback(reply):
    ip = list(reply[34:38][::-1])
    fields = {"UDP_IP": ip, "TRIGGER_CNT": struct.unpack_from("<H", reply, 48)[0], "BUILD": reply[51],
              "SYNC_FAIL": reply[52]}
    fields["FAIL_TIME"], fields["CNT_VALUE_OUT"] = struct.unpack_from("<HH", reply, 53)
    for i, name in enumerate(("MEM_OUT_CNTA", "MEM_OUT_CNTB", "MEM_OUT_CNTC", "MEM_OUT_CNTD")):
        fields[name] = struct.unpack_from("<H", reply, 58 + 2 * i)[0]
    fields["LED_SHIN_CNT"] = struct.unpack_from("<I", reply, 66)[0]
    return fields


def main():
    config.load()
    board_ip = config.QueryHostIp(BOARD)
    with BoardEmulator(board_ip):
        board = DeviceBase(BOARD)
        try:
            board.blindsend(readback_request())
            reply = board.recv(70)
        finally:
            board.close()
    if reply is None:
        print("Board %s at %s did not answer its readback" % (BOARD, board_ip))
        return 1
    print("Board %s at %s answered its readback with %d bytes:" % (BOARD, board_ip, len(reply)))
    for key, value in decode_readback(reply).items():
        shown = ".".join(map(str, value)) if key == "UDP_IP" else value
        print("  %-14s %s" % (key, shown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
