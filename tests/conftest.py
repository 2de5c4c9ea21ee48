"""Fixtures shared by every test: board configuration, the board emulator,
private network namespaces with a veth pair, and log capture.

The session claims loopback addresses of its own (tools.testnet): tests take
their addresses from `ip(n)` and the boards from the configuration it names
in $TESK_BOARD_CONFIG, never a fixed address."""
import logging
import signal
import socket
import threading

import pytest

from src.infrastructure import config
from tests.waits import waits
from tools import netns as netns_tools
from tools import testnet
from tools.emulator import BoardEmulator
from tools.testnet import ip

# The MACs of the veth pair (in a namespace of its own): the host side and the board side.
HOST_MAC, BOARD_MAC = "02:00:00:00:0a:01", "02:00:00:00:0b:01"


# Claimed as this file loads, before the folders' conftest files that take
# their addresses at import; given up when the run ends.
testnet.start()


def pytest_unconfigure():
    testnet.stop()


@pytest.fixture(scope="session")
def cpu_flags():
    """The processor's feature flags as /proc/cpuinfo lists them ("avx2", "sse2", ...)."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            return {flag for line in f if line.startswith("flags") for flag in line.split(":", 1)[1].split()}
    except OSError:
        return set()


@pytest.fixture
def board_table():
    """Install a configuration table for the test: board_table({...}); restored afterwards."""
    previous = config.install(config.table())

    def install(table):
        config.install(table)
        return table

    yield install
    config.install(previous)


@pytest.fixture
def emulator():
    """The board emulator on ip(2):10000, the address of board AWG1 in the session's configuration."""
    board = BoardEmulator(ip(2))
    yield board
    board.close()


@pytest.fixture(scope="session")
def netns_reason():
    return netns_tools.available()


@pytest.fixture
def netns(netns_reason):
    """A fresh private network namespace (loopback up); skips where none can be made."""
    if netns_reason:
        pytest.skip(netns_reason)
    ns = netns_tools.NetNS()
    yield ns
    ns.delete()


class VethPair:
    host_mac, board_mac = HOST_MAC, BOARD_MAC

    def __init__(self, ns):
        self.ns = ns
        self.host_if, self.board_if = testnet.ifname("host"), testnet.ifname("board")


@pytest.fixture
def veth(netns):
    """A veth pair host_if <-> board_if (names of the session's own) with fixed
    MACs inside a private namespace, with the test's thread inside that namespace."""
    pair = VethPair(netns)
    netns.add_veth(pair.host_if, pair.board_if, HOST_MAC, BOARD_MAC)
    with netns.entered():
        yield pair


@pytest.fixture
def logs(caplog):
    """caplog capturing every level from every logger."""
    caplog.set_level(logging.DEBUG)
    return caplog


@pytest.fixture
def ctrl_c():
    """ctrl_c(when=None, first=None, waiting=True): SIGINT to the main thread
    once when() holds and (`waiting`) the main thread waits on an fd, `first`
    run just before, as a terminal's Ctrl-C reaches a waiting main thread,
    with Python's own handler installed (the runner may have started with
    SIGINT ignored, as a background job is); the handler in place before the
    test comes back afterwards."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    done, threads = threading.Event(), []

    def send(when=lambda: True, first=lambda: None, waiting=True):
        def watch():
            while not done.wait(0.001):
                if when() and (not waiting or waits()):
                    first()
                    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                    return

        threads.append(threading.Thread(target=watch))
        threads[-1].start()

    yield send
    done.set()
    for t in threads:
        t.join()
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def wakeup_fd():
    """(theirs, other_end): a non-blocking socket pair whose first end is
    Python's signal wakeup fd while the test runs, as asyncio's would be; the
    fd set before comes back afterwards."""
    theirs, other_end = socket.socketpair()
    with theirs, other_end:
        theirs.setblocking(False)
        other_end.setblocking(False)
        previous = signal.set_wakeup_fd(theirs.fileno())
        try:
            yield theirs, other_end
        finally:
            signal.set_wakeup_fd(previous)
