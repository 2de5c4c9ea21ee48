"""Fixtures of the AWG driver tests: a board configuration, the emulated AWG
board on loopback, and a driver over the real board handle and UDP."""
import pytest

from src import awgdevice
from src.awgdevice import AWGDevice
from tools.emulator_awg import AWGBoardEmulator
from tools.testnet import ip

BOARD = "AWGT"
MAC = "02:00:00:00:00:01"
PORT = "02:00:00:00:00:99"


def awg_table(version="v9", channels=4, samplerate=2e9, transparent=None):
    """A table with one AWG board at the emulator's address (ip(2))."""
    board = {"mac": MAC, "ip": ip(2), "port": 0, "socket_type": "datagramsocket"}
    if channels:
        board["channels"] = channels
    if samplerate:
        board["samplerate"] = samplerate
    return {"version": version, "netif": "lo", "netif_ip": ip(1), "boards": {BOARD: board},
            "transparent": transparent or {}}


@pytest.fixture
def awg_config(board_table):
    """install(**awg_table options): installs a table of board AWGT; the plain one is installed already."""
    board_table(awg_table())
    return lambda **kw: board_table(awg_table(**kw))


@pytest.fixture
def board():
    """The emulated AWG board of 4 channels on ip(2):10000."""
    b = AWGBoardEmulator(ip(2))
    yield b
    b.close()


@pytest.fixture
def make_awg(awg_config):
    """make_awg(**options): a driver of board AWGT; its handle is closed afterwards."""
    made = []

    def make(**options):
        options.setdefault("timeout", 0.2)
        dev = AWGDevice(BOARD, **options)
        made.append(dev)
        return dev

    yield make
    for dev in made:
        dev.handle.close()


@pytest.fixture
def awg(make_awg, board):
    return make_awg()


@pytest.fixture
def namespace():
    """The driver module's namespace, restored after the test (program texts and tests rebind names in it)."""
    ns = vars(awgdevice)
    saved = dict(ns)
    yield ns
    ns.clear()
    ns.update(saved)
