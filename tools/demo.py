"""The package's main use, end to end, against the board emulator on loopback.

Run by the README's first command. It starts an emulated board at the address
that config/emulator.json gives board AWG1, opens the board's handle
(DeviceBase, which picks the UDP transport from the configuration), sends the
register packet's readback request through it, receives the 70-byte reply by
its length and prints it decoded. Then it turns a sine period into sample
content, lays it into an SRAM image and compiles a jump table over it.
"""
import sys

import numpy as np

from src.awg.registry import Registry
from src.infrastructure import config
from src.infrastructure.devicebase import DeviceBase
from src.jumptable import SeqCompiler, common
from src.sram import Sram
from src.wave import SampleWaver
from tools.emulator import BoardEmulator
from tools.demo_remote import main as remote_demo

BOARD = "AWG1"


def readback(board_ip):
    registry = Registry()
    with BoardEmulator(board_ip):
        board = DeviceBase(BOARD)
        try:
            board.blindsend(registry.readback(channel=0))
            reply = board.recv(70)
        finally:
            board.close()
    if reply is None:
        print("Board %s at %s did not answer its readback" % (BOARD, board_ip))
        return None
    print("Board %s at %s answered its readback with %d bytes:" % (BOARD, board_ip, len(reply)))
    for key, value in registry.parseReadBack(reply).items():
        shown = ".".join(map(str, value)) if key == "UDP_IP" else value
        print("  %-14s %s" % (key, shown))
    return board


def waveform(board):
    period = 0.5 * np.sin(np.linspace(0, 2 * np.pi, 64, endpoint=False))
    wave = SampleWaver(period, "sine")
    content = wave.getContent(2.5)
    print("\nWave 'sine': %d samples per period, 2.5 periods = %d samples, %d bytes of sample content"
          % (wave.len, wave.getTicks(2.5), len(content)))
    sram = Sram(board.srate, board.clock, board.logger)
    sram.addWave(wave, 1)
    compiler = SeqCompiler(sram)
    compiler.addWave("sine")
    compiler.addOpt(common.OP_IDLE, 10)
    compiler.addOpt(common.OP_END)
    table = compiler.compile()
    print("SRAM image: %s; jump table of %d entries, %d bytes"
          % (sram.getSramAddressList(), table.length(), len(table.getJumptableContent())))


def main():
    config.load()
    board = readback(config.QueryHostIp(BOARD))
    if board is None:
        return 1
    waveform(board)
    remote_demo()
    return 0


if __name__ == "__main__":
    sys.exit(main())
