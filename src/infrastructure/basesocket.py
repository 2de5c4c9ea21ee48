"""Transport base of the raw-frame transports.

Stand-in for the lab's transport base; not part of the deliverables. It keeps
the board's MAC (`dst`), this host's MAC on the interface (`src`), the
interface name, the pass-through flag, the default time-out and a logger.
"""
from .netif import Mac2Byte, QueryMAC
from .TeskLogHandlers import getLogger


class BaseSocket:
    def __init__(self, dst, netif, **kwargs):
        self.dst = dst
        self.netif = netif
        src = kwargs.get("src")
        if src is None:
            mac = QueryMAC(netif)
            if mac is None:
                raise ValueError("cannot read the MAC address of interface %r" % (netif,))
            src = Mac2Byte(mac)
        self.src = src
        self.transparency = False
        self.timeout = kwargs.get("timeout", 3)
        logger = kwargs.get("logger")
        if logger is None:
            logger = getLogger(name=type(self).__name__, log_level=kwargs.get("log_level", "INFO"))[1]
        self.logger = logger
