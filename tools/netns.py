"""Private network namespaces for tests that need raw frames or fixed ports.

`NetNS` makes a namespace with `ip netns`, and `entered()` moves the calling
thread into it (setns), so sockets made inside the block, and threads started
there, live in the namespace. Needs root and namespace support; `available()`
tells why not.
"""
import contextlib
import ctypes
import itertools
import os
import subprocess
import uuid

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

# A namespace made without a name is "<prefix>-<n>". A test session sets a
# prefix of its own (tools.testnet), by which it finds and removes what it made.
prefix = "tesk-%s" % uuid.uuid4().hex[:8]
_serial = itertools.count(1)


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def available():
    """None when namespaces can be made here, else the reason they cannot."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if not os.path.exists("/proc/self/ns/net"):
        return "no network namespace support"
    try:
        probe = NetNS()
    except (OSError, subprocess.CalledProcessError) as e:
        return "cannot create a network namespace: %s" % (getattr(e, "stderr", "") or e)
    probe.delete()
    return None


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: %s" % os.strerror(err))


class NetNS:
    def __init__(self, name=None):
        self.name = name or "%s-%d" % (prefix, next(_serial))
        _ip("netns", "add", self.name)
        self.ip("link", "set", "lo", "up")

    def ip(self, *args):
        """Run `ip -n <ns> ...`."""
        return _ip("-n", self.name, *args)

    def exec(self, *cmd, check=True):
        return subprocess.run(["ip", "netns", "exec", self.name, *cmd], check=check, capture_output=True, text=True)

    def add_veth(self, a, b, mac_a, mac_b):
        """A veth pair a <-> b inside the namespace, with fixed MACs, both up."""
        self.ip("link", "add", a, "address", mac_a, "type", "veth", "peer", "name", b, "address", mac_b)
        for dev in (a, b):
            # no IPv6 chatter: the link carries only what a test sends
            self.exec("sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % dev, check=False)
            self.ip("link", "set", dev, "up")

    @contextlib.contextmanager
    def entered(self):
        """Run the block with the calling thread inside the namespace."""
        with open("/proc/thread-self/ns/net") as old, open("/run/netns/%s" % self.name) as new:
            _setns(new.fileno())
            try:
                yield self
            finally:
                _setns(old.fileno())

    def delete(self):
        _ip("netns", "delete", self.name, check=False)
