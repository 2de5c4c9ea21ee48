"""Transport through a remote frame service over RPyC.

Stand-in for the lab's RPC transport; not part of the deliverables. Each call
is forwarded to the service method of the same name; the connection is made
on first use, to the options `rpc_host` (default "localhost") and `rpc_port`
(default 18861).
"""
from ..rpyc6 import connect


class RPCSocket:
    def __init__(self, dst, iface=None, *args, **kwargs):
        # the board handle passes the interface positionally and, when its
        # caller gave the option, again as the keyword `netif`
        option = kwargs.pop("netif", None)
        self.dst = dst
        self.netif = iface if iface is not None else option
        self.logger = kwargs.get("logger")
        self.timeout = kwargs.get("timeout", 3)
        self.transparency = False
        self._host = kwargs.get("rpc_host", "localhost")
        self._port = kwargs.get("rpc_port", 18861)
        self._conn = None

    def _root(self):
        if self._conn is None:
            self._conn = connect(self._host, self._port)
        return self._conn.root

    def send(self, payload, *args, **kwargs):
        return self._root().send(self.dst, self.netif, payload)

    def recv_by_type(self, type_len, timeout=None):
        return self._root().recv_by_type(self.dst, self.netif, type_len, self.timeout if timeout is None else timeout)

    def recv_batch_by_type(self, type_len, batch_size, timeout=None):
        t = self.timeout if timeout is None else timeout
        payloads, count = self._root().recv_batch_by_type(self.dst, self.netif, type_len, batch_size, t)
        return list(payloads), count

    def recv_send(self, payload=None, type_len=None, batch_size=None, timeout=3, total=1):
        payloads, count = self._root().recv_send(self.dst, self.netif, payload, type_len, batch_size, timeout, total)
        return list(payloads), count

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def __exit__(self, exc_type, exc_val, exc_tb):
        return True
