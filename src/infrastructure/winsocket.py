"""Raw-path transport that the board handles build for boards reached by raw frames.

Stand-in for the lab's transport; not part of the deliverables. A thin layer
over the raw-frame transport: it takes the interface positionally and,
when the caller's options hold it too, again as the keyword `netif`, and its
`run` starts nothing.
"""
from .framesocket import framesocket


class winsocket(framesocket):
    def __init__(self, dst, iface=None, **kwargs):
        # the positional interface is the one the handle settled on; the
        # keyword is only the caller's option, used when there is no other
        option = kwargs.pop("netif", None)
        kwargs.pop("host_mac", None)
        framesocket.__init__(self, dst, iface if iface is not None else option, **kwargs)

    def run(self):
        return None
