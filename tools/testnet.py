"""The network of one test session: loopback addresses, a board configuration
and system names that no other session on the host uses, so that runs of the
suite side by side (two CI jobs, a developer's run, the demo) never take each
other's datagrams.

A session claims a block 127.A.B.0/24 of the loopback network, A from 1 on:
the demo's config/emulator.json keeps 127.0.0.x. It holds the block while it
lives by
- a lock (flock) on a file of the block's tag in /run/tesk-tests, which makes
  the tag its own among every session that sees the same /run/netns;
- a UDP socket bound to 127.A.B.0 on the boards' port, which keeps the block
  from sessions that share only the network (a container on the host's).
Before it takes a block it checks that nobody listens on the boards' port of
any address in it.

It writes config/emulator.json moved into its block to a file of its own and
names that file in $TESK_BOARD_CONFIG, for its subprocesses too. Network
namespaces made without a name (tools.netns) are "tesk-<tag>-<n>" and
interfaces it names are "tsk-<tag>-<role>". When the session ends they are
removed; if it is killed, a reaper process that outlives it removes them,
and a later session removes what a dead session left behind (its lock is
free again), never what a live one holds.

    python -m tools.testnet sweep     removes what dead sessions left
"""
import errno
import fcntl
import json
import os
import re
import socket
import subprocess
import sys
import tempfile

from tools import netns
from tools.emulator import BOARD_PORT

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCKS = 254 * 256             # 127.1.0.0/24 .. 127.254.255.0/24
TRIES = 1024                   # blocks looked at before giving up
PROBED = range(1, 100)         # the addresses handed out: 127.A.B.1 .. 127.A.B.99
NETNS_NAME = re.compile(r"^tesk-([0-9a-f]{4})-\d+$")
LINK_NAME = re.compile(r"^tsk-([0-9a-f]{4})-\w+$")

_session = None


def lock_dir():
    """Where the sessions' lock and configuration files live: beside /run/netns
    when it may be written (root), else in a directory of the user's."""
    for d in ("/run/tesk-tests", os.path.join(tempfile.gettempdir(), "tesk-tests-%d" % os.getuid())):
        try:
            os.makedirs(d, exist_ok=True)
        except OSError:
            continue
        if os.access(d, os.W_OK):
            return d
    raise OSError("no directory for the test sessions' locks (/run/tesk-tests, %s)" % tempfile.gettempdir())


def block_ip(index, n):
    return "127.%d.%d.%d" % (1 + index // 256, index % 256, n)


def _lock(directory, tag):
    """The open lock file of `tag`, locked, or None while another process holds it."""
    try:
        f = open(os.path.join(directory, tag + ".lock"), "a")
    except PermissionError:   # another user's: theirs
        return None
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        f.close()
        return None
    return f


def _bind(ip):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((ip, BOARD_PORT))
    except OSError:
        s.close()
        raise
    return s


def _claim_addresses(index):
    """The socket that holds block `index`, or None when anyone uses the boards' port in it."""
    try:
        claim = _bind(block_ip(index, 0))
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            return None
        raise
    try:
        for n in PROBED:
            _bind(block_ip(index, n)).close()
    except OSError as e:
        claim.close()
        if e.errno == errno.EADDRINUSE:
            return None
        raise
    return claim


def _run(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False)
    except FileNotFoundError as e:   # no iproute2: then no session made namespaces either
        return subprocess.CompletedProcess(cmd, 127, "", str(e))


def _objects():
    """{tag: [("netns" | "link", name)]} of every namespace and root-namespace
    interface named by a session."""
    found = {}
    try:
        names = os.listdir("/run/netns")
    except OSError:
        names = []
    for name in names:
        m = NETNS_NAME.match(name)
        if m:
            found.setdefault(m.group(1), []).append(("netns", name))
    links = _run("ip", "-o", "link", "show")
    for line in links.stdout.splitlines() if links.returncode == 0 else []:
        parts = line.split(":", 2)
        name = parts[1].strip().split("@")[0] if len(parts) > 2 else ""
        m = LINK_NAME.match(name)
        if m:
            found.setdefault(m.group(1), []).append(("link", name))
    return found


def _remove(directory, tag, objects):
    """Removes what session `tag` left; the caller holds its lock."""
    for kind, name in objects:
        if kind == "netns":
            _run("ip", "netns", "delete", name)
        else:
            _run("ip", "link", "delete", name)
    try:
        os.unlink(os.path.join(directory, tag + ".json"))
    except FileNotFoundError:
        pass


def sweep(directory=None, own=None):
    """Removes what dead sessions left, and what session `own` (held by the
    caller) left before it was taken again. A live session's lock is held, so
    its objects are left alone."""
    directory = directory or lock_dir()
    left = _objects()
    stale = set(left) | {f[:-5] for f in os.listdir(directory) if f.endswith(".json")}
    for tag in sorted(stale):
        if tag == own:
            _remove(directory, tag, left.get(tag, []))
            continue
        lock = _lock(directory, tag)
        if lock is None:
            continue
        with lock:
            _remove(directory, tag, left.get(tag, []))


def _emulator_table(index):
    """config/emulator.json with every 127.0.0.n moved to 127.A.B.n."""
    def move(value):
        if isinstance(value, dict):
            return {k: move(v) for k, v in value.items()}
        if isinstance(value, list):
            return [move(v) for v in value]
        if isinstance(value, str):
            m = re.match(r"^127\.0\.0\.(\d+)$", value)
            if m:
                return block_ip(index, int(m.group(1)))
        return value
    with open(os.path.join(ROOT, "config", "emulator.json"), encoding="utf-8") as f:
        return move(json.load(f))


class Session:
    """One claimed block; close() gives it and everything named after it up."""

    def __init__(self):
        self.dir = lock_dir()
        last = None
        for index in range(BLOCKS)[:TRIES]:
            tag = "%04x" % index
            lock = _lock(self.dir, tag)
            if lock is None:
                continue
            try:
                claim = _claim_addresses(index)
            except OSError as e:
                claim, last = None, e
            if claim is None:
                lock.close()
                continue
            self.index, self.tag, self._lock, self._claim = index, tag, lock, claim
            break
        else:
            raise RuntimeError("no free loopback block for the test session among 127.1.0.0/24 to %s/24%s"
                               % (block_ip(TRIES - 1, 0), ": %s" % last if last else ""))
        sweep(self.dir, own=self.tag)
        self.config_path = os.path.join(self.dir, self.tag + ".json")
        with open(self.config_path, "w", encoding="utf-8") as f:
            json.dump(_emulator_table(self.index), f, indent=1)
        self._previous_config = os.environ.get("TESK_BOARD_CONFIG")
        os.environ["TESK_BOARD_CONFIG"] = self.config_path
        self._previous_prefix = netns.prefix
        netns.prefix = "tesk-" + self.tag
        # It holds the lock as well (the same open file), so no session takes
        # the tag before it has removed what this one left.
        self._reaper = subprocess.Popen(
            [sys.executable, "-m", "tools.testnet", "reap", self.tag], cwd=ROOT, stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(self._lock.fileno(),),
            start_new_session=True)

    def ip(self, n):
        return block_ip(self.index, n)

    def ifname(self, role):
        name = "tsk-%s-%s" % (self.tag, role)
        assert len(name) <= 15, name   # IFNAMSIZ
        return name

    def close(self):
        netns.prefix = self._previous_prefix
        if self._previous_config is None:
            os.environ.pop("TESK_BOARD_CONFIG", None)
        else:
            os.environ["TESK_BOARD_CONFIG"] = self._previous_config
        _remove(self.dir, self.tag, _objects().get(self.tag, []))
        self._reaper.stdin.close()
        try:
            self._reaper.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self._claim.close()
        self._lock.close()


def start():
    """Claims the block of this process's test session."""
    global _session
    if _session is None:
        _session = Session()
    return _session


def stop():
    global _session
    if _session is not None:
        _session.close()
        _session = None


def session():
    if _session is None:
        raise RuntimeError("no test session: tools.testnet.start() claims one")
    return _session


def ip(n):
    """The session's loopback address 127.A.B.n."""
    return session().ip(n)


def ifname(role):
    """A network interface name of the session's own."""
    return session().ifname(role)


def _reap(tag):
    # In a session of its own, a Ctrl-C of the run does not reach it: it waits
    # for the run's end, however that comes.
    sys.stdin.buffer.read()
    directory = lock_dir()
    _remove(directory, tag, _objects().get(tag, []))


if __name__ == "__main__":
    if sys.argv[1:2] == ["reap"]:
        _reap(sys.argv[2])
    elif sys.argv[1:] == ["sweep"]:
        sweep()
    else:
        sys.exit("usage: python -m tools.testnet sweep")
