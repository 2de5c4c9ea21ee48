"""RPyC entry point.

Stand-in for the lab's RPyC wrapper; not part of the deliverables.
"""
import rpyc


def connect(host, port, service=None, config=None, **kwargs):
    """Connect to an RPyC service at host:port (rpyc.connect)."""
    return rpyc.connect(host, port, service=service or rpyc.VoidService, config=config or {}, **kwargs)
