"""The package's main use, end to end, against the board emulator on loopback.

Run by the README's first command. Each board kind has its own part: the AWG
board in tools/demo_awg.py, the BDAC board in tools/demo_bdac.py, the ADC
board in tools/demo_adc.py, the remote client in tools/demo_remote.py. Every
part runs; the exit status is that of the first part that failed.
"""
import sys

from src.infrastructure import config
from tools import demo_adc, demo_awg, demo_bdac, demo_remote

PARTS = (demo_awg, demo_bdac, demo_adc, demo_remote)


def main():
    config.load()
    status = 0
    for part in PARTS:
        status = status or part.main()
    return status


if __name__ == "__main__":
    sys.exit(main())
