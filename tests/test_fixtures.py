"""The test fixtures themselves: the board emulator on a real socket, the
namespace with its veth pair, and the session's own addresses and names."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from src.bdac.bdac_registry_old import READBACK as OLD_READBACK
from src.infrastructure import netif
from tools import testnet
from tools.emulator import BOARD_PORT, BoardEmulator, awg_readback_reply
from tools.emulator_adc import AdcBoard
from tools.emulator_awg import AWGBoardEmulator
from tools.emulator_bdac import BDACBoard, BDACBoardOld
from tools.testnet import ip


def _host_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip(1), 0))
    s.settimeout(3)
    return s


class TestEmulator:
    def test_readback_request_gets_a_70_byte_reply(self, emulator):
        request = bytearray(58)
        request[3] = 1
        with _host_socket() as s:
            s.sendto(bytes(request), (ip(2), 10000))
            reply, sender = s.recvfrom(4096)
        assert len(reply) == 70 and sender == (ip(2), 10000)
        assert reply[34:38][::-1] == socket.inet_aton(ip(2))
        assert emulator.received[0][0] == bytes(request)

    def test_silent_late_and_extra_packets(self, emulator):
        request = bytes([0, 0, 0, 1] + [0] * 54)
        with _host_socket() as s:
            emulator.silent = True
            s.sendto(request, (ip(2), 10000))
            emulator.wait_received(1)
            s.settimeout(0.3)
            try:
                s.recvfrom(4096)
                raise AssertionError("a silent board answered")
            except socket.timeout:
                pass
            emulator.silent = False
            emulator.before_reply = [b"x" * 58]
            emulator.foreign = [(ip(9), b"y" * 70)]
            s.settimeout(3)
            s.sendto(request, (ip(2), 10000))
            got = [s.recvfrom(4096) for _ in range(3)]
        assert [(len(d), a[0]) for d, a in got] == [(70, ip(9)), (58, ip(2)), (70, ip(2))]

    @pytest.mark.parametrize("board_class, request_", [
        (BoardEmulator, bytes([0, 0, 0, 1] + [0] * 54)),
        (AWGBoardEmulator, bytes([0, 0, 0, 1] + [0] * 54)),
        (AdcBoard, bytes([0, 0, 0, 1] + [0] * 54)),
        (BDACBoard, bytes([0, 0, 0, 1, 0, 0, 0])),
        (BDACBoardOld, bytes(OLD_READBACK) + b"\x01" + bytes(85 - OLD_READBACK)),
    ], ids=lambda v: v.__name__ if isinstance(v, type) else None)
    def test_settle_returns_once_the_board_has_handled_what_was_sent_before(self, board_class, request_):
        with board_class(ip(2)) as board, _host_socket() as s:
            board.delay = 0.05   # the board answers each readback late
            for _ in range(3):
                s.sendto(request_, (ip(2), BOARD_PORT))
            board.settle()
            s.setblocking(False)   # every answer is already here
            assert [len(s.recv(4096)) for _ in range(3)] == [70] * 3
            assert [p for p, _ in board.received] == [request_] * 3   # settle()'s own datagram is not the board's
        with pytest.raises(RuntimeError, match="closed"):
            board.settle()

    def test_settle_leaves_no_token_behind(self, emulator):
        # a token kept after its datagram was read, or after a timed-out wait,
        # grows the board's table with every call for as long as the board lives
        for _ in range(20):
            emulator.settle()
            assert emulator._syncs == {}
        busy = threading.Event()
        emulator.responder = lambda payload, addr: busy.wait(10) and []   # the board is busy until let go
        try:
            with _host_socket() as s:
                s.sendto(b"work", (ip(2), BOARD_PORT))
            emulator.wait_received(1)
            with pytest.raises(TimeoutError):
                emulator.settle(timeout=0.01)
            assert emulator._syncs == {}
        finally:
            busy.set()
        emulator.settle()   # the board reads the late token on the way
        assert emulator._syncs == {}
        assert [p for p, _ in emulator.received] == [b"work"]   # the late token is not the board's either

    def test_reply_layout(self):
        reply = awg_readback_reply("10.1.2.3", trigger_cnt=0x0102, build=9, led_shin_cnt=0x01020304)
        assert reply[34:38] == bytes([3, 2, 1, 10]) and reply[48:50] == b"\x02\x01" and reply[51] == 9
        assert reply[66:70] == b"\x04\x03\x02\x01"


def test_veth_pair_in_a_private_namespace(veth):
    # the test's thread sees the namespace's interfaces, with their fixed MACs
    assert netif.QueryMAC(veth.host_if) == veth.host_mac
    assert netif.QueryMAC(veth.board_if) == veth.board_mac
    assert netif.QueryMAC("eth0") is None


# A session of its own in another process: it says what it claimed, the
# namespace it made (given "netns"), the veth pair it made in the host's
# namespace (given "link") and its reaper, then lives until its input ends.
SESSION = textwrap.dedent("""
    import json, os, subprocess, sys
    from tools import netns, testnet
    s = testnet.start()
    made = netns.NetNS().name if "netns" in sys.argv else None
    links = [s.ifname("host"), s.ifname("board")] if "link" in sys.argv else []
    if links:
        subprocess.run(["ip", "link", "add", links[0], "type", "veth", "peer", "name", links[1]], check=True)
    print(json.dumps({"tag": s.tag, "ip": s.ip(2), "config": os.environ["TESK_BOARD_CONFIG"], "netns": made,
                      "links": links, "reaper": s._reaper.pid}), flush=True)
    sys.stdin.read()
    testnet.stop()
""")


def other_session(*args):
    p = subprocess.Popen([sys.executable, "-c", SESSION, *args], cwd=testnet.ROOT, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    return p, json.loads(p.stdout.readline())


def kill_and_wait(pid):
    """SIGKILL to process `pid` (anyone's child), back once it has exited:
    its files closed, its locks free."""
    fd = os.pidfd_open(pid)
    try:
        signal.pidfd_send_signal(fd, signal.SIGKILL)
        select.select([fd], [], [])
    finally:
        os.close(fd)


class Held:
    """The files and namespaces `paths` name now, held open. A session of
    another run may take a block as soon as it is freed, and so the same
    names: held, what a name stood for keeps its identity, and whether the
    name still stands for it is told by that identity."""

    def __init__(self, *paths):
        self._held = []
        try:
            for path in paths:
                fd = os.open(path, os.O_RDONLY)
                st = os.fstat(fd)
                self._held.append((path, fd, (st.st_dev, st.st_ino)))
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _named(path, identity):
        try:
            st = os.stat(path)
        except FileNotFoundError:
            return False
        return (st.st_dev, st.st_ino) == identity

    def gone(self, timeout=30):
        """Whether, within `timeout` seconds, no path names any more what it named when held."""
        deadline = time.monotonic() + timeout
        while any(self._named(path, identity) for path, _, identity in self._held):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)
        return True

    def close(self):
        for _, fd, _ in self._held:
            os.close(fd)
        self._held = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TestSession:
    def test_a_session_beside_this_one_has_its_own_block_and_configuration(self):
        p, other = other_session()
        try:
            assert other["tag"] != testnet.session().tag
            assert other["ip"].rsplit(".", 1)[0] != ip(2).rsplit(".", 1)[0]
            with open(other["config"], encoding="utf-8") as f:
                boards = json.load(f)["boards"]
            assert boards["AWG1"]["ip"] == other["ip"] and boards["BDAC1"]["ip"] == other["ip"][:-1] + "3"
            config = Held(other["config"])
        finally:
            p.stdin.close()
            p.wait(30)
        with config:
            assert config.gone(timeout=0)

    def test_a_killed_session_leaves_no_namespace(self, netns_reason):
        if netns_reason:
            pytest.skip(netns_reason)
        p, other = other_session("netns")
        with Held("/run/netns/" + other["netns"], other["config"]) as left:
            p.kill()
            p.wait(30)
            assert left.gone()

    def test_sweep_removes_what_a_dead_session_left_and_nothing_of_a_live_one(self, netns):
        # killed with its reaper, the other session leaves its namespace behind;
        # `netns` is this live session's
        p, other = other_session("netns")
        with Held("/run/netns/" + other["netns"], other["config"]) as left:
            kill_and_wait(other["reaper"])
            p.kill()
            p.wait(30)
            subprocess.run([sys.executable, "-m", "tools.testnet", "sweep"], cwd=testnet.ROOT, check=True, timeout=60)
            assert left.gone(timeout=0)
        assert os.path.exists("/run/netns/" + netns.name)


# A host of its own: new mount and network namespaces in which /run/tesk-tests
# and /run/netns start empty, so a session there takes the first block, and
# whatever it leaves goes with the namespaces.
ALONE = ("mkdir -p /run/tesk-tests /run/netns && mount -t tmpfs tesk /run/tesk-tests && "
         "mount -t tmpfs tesk /run/netns && ip link set lo up && exec \"$@\"")


def run_alone(*cmd):
    return subprocess.run(["unshare", "--mount", "--net", "sh", "-c", ALONE, "sh", *cmd], cwd=testnet.ROOT,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="session")
def alone():
    """alone(script, *args): what Python running `script` on a host of its own
    prints as JSON; skips where no such host can be made."""
    if os.geteuid() != 0:
        pytest.skip("needs root to make mount and network namespaces")
    try:
        probe = run_alone("true")
    except FileNotFoundError as e:
        pytest.skip("no unshare: %s" % e)
    if probe.returncode != 0:
        pytest.skip("cannot make mount and network namespaces: %s" % probe.stderr.strip())

    def run(script, *args):
        out = run_alone(sys.executable, "-c", script, *args)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    return run


FIRST = textwrap.dedent("""
    import json, re
    from tools import testnet
    s = testnet.start()
    with open(s.config_path, encoding="utf-8") as f:
        config = re.findall(r"\\b\\d+\\.\\d+\\.\\d+\\.\\d+\\b", f.read())
    print(json.dumps({"index": s.index, "claim": s._claim.getsockname()[0], "config": config,
                      "ips": [s.ip(n) for n in testnet.PROBED]}))
    testnet.stop()
""")

# A session killed with its reaper leaves a namespace and a veth pair on block
# 0000; then a new session starts.
AFTER_A_DEAD_ONE = textwrap.dedent("""
    import json, subprocess, sys
    from tests.test_fixtures import kill_and_wait
    from tools import testnet
    p = subprocess.Popen([sys.executable, "-c", sys.argv[1], "netns", "link"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    dead = json.loads(p.stdout.readline())
    kill_and_wait(dead["reaper"])
    p.kill()
    p.wait()
    left = testnet._objects()
    s = testnet.start()
    print(json.dumps({"dead": dead, "left": left, "taken": s.tag, "after": testnet._objects()}))
    testnet.stop()
""")


class TestBlock:
    def test_the_first_block_is_not_the_demos(self, alone):
        got = alone(FIRST)
        assert got["index"] == 0   # alone on its host, the session takes the first block
        block = got["claim"].rsplit(".", 1)[0]
        assert block != "127.0.0"   # the demo's
        assert got["config"] and {a.rsplit(".", 1)[0] for a in got["config"] + got["ips"]} == {block}

    def test_a_session_removes_what_a_dead_one_left_on_its_block_before_use(self, alone):
        got = alone(AFTER_A_DEAD_ONE, SESSION)
        dead = got["dead"]
        assert sorted(got["left"][dead["tag"]]) == sorted([["netns", dead["netns"]]] + [["link", n] for n in dead["links"]])
        assert got["taken"] == dead["tag"]
        assert got["after"] == {}
