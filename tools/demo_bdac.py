"""The BDAC part of the main use, against an emulated BDAC board on loopback.

It starts the emulated board at the address that config/emulator.json gives
board BDAC1, opens it with LBDACDriver (a readback probe, every output off,
a reset), sets the levels of channels 1 and 2, switches channel 1 on, reads
the board's version and count back, prints what the board now holds and
closes the driver.
"""
import sys

from src.infrastructure import config
from src.l_bdacdriver import LBDACDriver
from tools.emulator_bdac import BDACBoard

BOARD = "BDAC1"


def main():
    config.load()
    board_ip = config.QueryHostIp(BOARD)
    with BDACBoard(board_ip) as board:
        driver = LBDACDriver(BOARD, log_level="WARNING")
        driver.open()
        driver.write("Offset", 1.25, ch=1)
        driver.set_offset(-2.5, 2)
        driver.write("Output", True, ch=1)
        reply = driver.handle.readback()
        if reply is None:
            print("\nBDAC board %s at %s did not answer its readback" % (BOARD, board_ip))
            driver.close()
            return 1
        print("\nBDAC board %s at %s: version %s, count %d; it now holds:" % (BOARD, board_ip, reply["version"],
                                                                            reply["count"]))
        for line in board.describe():
            print("  " + line)
        print("Driver mirror: offsets %s, outputs %s" % (driver.offsets, driver.outputs))
        driver.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
