"""Network-interface helpers.

Stand-in for the lab's interface module; not part of the deliverables.
"""
import fcntl
import socket
import struct

_SIOCGIFHWADDR = 0x8927


def Mac2Byte(mac):
    """MAC text ("aa:bb:cc:dd:ee:ff", any case, '-' also accepted) to 6 bytes."""
    if not isinstance(mac, str):
        raise TypeError("MAC address must be text, got %s" % type(mac).__name__)
    parts = mac.replace("-", ":").split(":")
    if len(parts) != 6:
        raise ValueError("not a MAC address: %r" % mac)
    try:
        out = bytes(int(p, 16) for p in parts)
    except ValueError:
        raise ValueError("not a MAC address: %r" % mac) from None
    if any(len(p) == 0 or len(p) > 2 for p in parts):
        raise ValueError("not a MAC address: %r" % mac)
    return out


def QueryMAC(netif):
    """This host's MAC address on interface `netif`, as text, or None when the interface is unknown."""
    # ioctl rather than /sys: it answers for the calling thread's network namespace
    if not isinstance(netif, str) or not netif or len(netif) >= 16:
        return None
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            info = fcntl.ioctl(s.fileno(), _SIOCGIFHWADDR, struct.pack("256s", netif.encode()))
    except OSError:
        return None
    return ":".join("%02x" % b for b in info[18:24])
