"""The package's main use, end to end, against the board emulator on loopback.

Run by the README's first command. The AWG board: see tools/demo_awg.py.
"""
import sys

from src.infrastructure import config
from tools import demo_awg


def main():
    config.load()
    return demo_awg.main()


if __name__ == "__main__":
    sys.exit(main())
