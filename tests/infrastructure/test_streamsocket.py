"""StreamSocket against a real TCP server on 127.0.0.1:5080 inside a private
network namespace, where the fixed port clashes with nothing."""
import socket
import time

import pytest

from src.infrastructure import streamsocket
from src.infrastructure.streamsocket import StreamSocket


class Service:
    """The local service: accepts the client's connection (already queued by
    the time a test asks for it) and reads what it sent."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 5080))
        self.listener.listen(1)
        self.listener.settimeout(1)
        self._conn = None

    def conn(self):
        if self._conn is None:
            self._conn, _ = self.listener.accept()
            self._conn.settimeout(1)
        return self._conn

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn().recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def nothing_arrives(self):
        self.conn().settimeout(0.2)
        try:
            return self.conn().recv(100) == b""
        except socket.timeout:
            return True

    def close(self):
        if self._conn:
            self._conn.close()
        self.listener.close()


@pytest.fixture
def service(netns):
    with netns.entered():
        s = Service()
        yield s
        s.close()


@pytest.fixture
def client(service):
    c = StreamSocket(unused=1)
    yield c
    c.close()


def test_connects_to_local_port_5080(client, service):
    assert (client.timeout, client.ip, client.port) == (3, "localhost", 5080)
    assert client._StreamSocket__sendsock.getpeername() == ("127.0.0.1", 5080)
    assert service.conn().getpeername() == client._StreamSocket__sendsock.getsockname()


def test_nothing_listening(netns):
    with netns.entered():
        with pytest.raises(ConnectionRefusedError):
            StreamSocket()


def test_send_encodes_utf8(client, service):
    assert client.send("读回 ok") is None
    assert service.read(9) == "读回 ok".encode("utf-8")


@pytest.mark.parametrize("payload", [b"bytes", None, type("S", (str,), {})("sub")])
def test_send_wants_exactly_str(client, service, payload):
    with pytest.raises(TypeError):
        client.send(payload)
    client.send("")
    assert service.nothing_arrives()


def test_partial_reads_and_peer_close(client, service):
    service.conn().sendall(b"0123456789")
    time.sleep(0.05)
    assert client.recv_resp(4) == b"0123"
    assert client.recv_resp(100) == b"456789"
    service.conn().close()
    assert client.recv_resp(4) == b""


def test_with_block_swallows_and_keeps_the_connection(client, service):
    with client as same:
        assert same is client
        raise RuntimeError("swallowed")
    client.send("still")
    assert service.read(5) == b"still"


def test_closed_client_fails(client):
    client.close()
    with pytest.raises(OSError):
        client.send("x")
    with pytest.raises(OSError):
        client.recv_resp(1)


def test_module():
    assert streamsocket.socket is socket and StreamSocket.__doc__ is None
