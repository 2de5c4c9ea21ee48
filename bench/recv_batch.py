"""Batch receive throughput: the transports' recv_batch_by_type against a
plain Python select/recvfrom loop that applies the same rule, in one run;
and the cost of one queued reply: DatagramSocket.recv_by_type against a bare
Python recvfrom (no select, no rule), the least a Python caller can pay.

    .venv/bin/python bench/recv_batch.py [--packets 200000] [--wrong 0.1]

UDP: bursts of 1026-byte datagrams from the board's address on loopback, one
in ten of another length (1282 bytes), into DatagramSocket and into the
Python loop reading the same socket. Raw frames: the same stream as frames
over a veth pair whose board end lies in a namespace of its own, into
framesocket and into the Python loop reading its receive socket (needs
root). Only the receiving is timed; every burst fits the socket buffer, and
each side must get every matching packet of it, in order.

Run as root it works inside private network namespaces. The socket buffers:
it tries to raise net.core.rmem_max inside the namespace; where the kernel
keeps rmem_max for the whole host, it leaves it alone and, as root, grants
the benchmark's own receive sockets a larger buffer with SO_RCVBUFFORCE
instead. It says which it did.
"""
import argparse
import contextlib
import os
import select
import socket
import struct
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from src.infrastructure.datagramsocket import DatagramSocket  # noqa: E402
from src.infrastructure.framesocket import framesocket  # noqa: E402
from tools import netns as netns_tools  # noqa: E402

TYPE_LEN, WRONG_LEN = 1026, 1282
BOARD_IP, HOST_IP = "127.0.0.2", "127.0.0.1"
HOST_MAC, BOARD_MAC = "02:00:00:00:0a:01", "02:00:00:00:0b:01"
WANTED_BUFFER = 64 << 20   # bytes of receive buffer the bursts are sized for
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
TIMEOUT = 1.0


# -- the reference: the same rule, written plainly in Python ----------------------
def python_batch(sock, batch_size, accept, timeout=TIMEOUT):
    got = []
    start = time.time()
    while True:
        if time.time() - start > timeout:
            break
        r, _, _ = select.select([sock], [], [], timeout)
        if not r:
            break
        data, addr = sock.recvfrom(4096)
        payload = accept(data, addr)
        if payload is None:
            continue
        got.append(payload)
        if len(got) >= batch_size:
            break
        start = time.time()
    return got, len(got)


def udp_rule(data, addr):
    return data if len(data) == TYPE_LEN and addr[0] == BOARD_IP else None


def frame_rule(netif, src, dst, kind):
    def accept(data, addr):
        if addr[0] != netif or data[0:6] != src or data[6:12] != dst or data[12:14] != kind:
            return None
        return data[14:]
    return accept


# -- the stream -------------------------------------------------------------------------
def stream(n, wrong):
    """(packet sizes, index of the first packet of each kind) for n packets."""
    every = round(1 / wrong) if wrong > 0 else 0
    return [WRONG_LEN if every and i % every == every - 1 else TYPE_LEN for i in range(n)]


def packet(i, size):
    return struct.pack("<I", i) + bytes(size - 4)


def grant_buffer(sock):
    """Largest receive buffer we may give this socket; returns what it has."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, WANTED_BUFFER)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, WANTED_BUFFER)
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)


def run(name, sizes, burst, send, native, reference):
    """Send the stream in bursts; time each side receiving every burst."""
    results = {}
    for side, receive in (("C++", native), ("Python", reference)):
        elapsed, received, lost = 0.0, 0, 0
        for first in range(0, len(sizes), burst):
            chunk = sizes[first:first + burst]
            good = [first + i for i, s in enumerate(chunk) if s == TYPE_LEN]
            for i, s in enumerate(chunk):
                send(packet(first + i, s))
            t0 = time.perf_counter()
            got, count = receive(len(good))
            elapsed += time.perf_counter() - t0
            seen = [struct.unpack_from("<I", p)[0] for p in got]
            received += count
            lost += len(good) - sum(1 for a, b in zip(seen, good) if a == b)
        results[side] = (len(sizes) / elapsed, received, lost)
    cpp, py = results["C++"], results["Python"]
    print("%-10s C++ %10.0f pkt/s   Python %10.0f pkt/s   ratio %5.2fx   matching received %d/%d, lost %d/%d"
          % (name, cpp[0], py[0], cpp[0] / py[0], cpp[1], py[1], cpp[2], py[2]))
    return cpp[0] / py[0]


def bench_udp(sizes):
    d = DatagramSocket(BOARD_IP, 0, HOST_IP)
    sock = d._DatagramSocket__sendsock
    granted = grant_buffer(sock)
    burst = max(100, granted // 4096)   # a loopback datagram of ~1 KiB takes ~2.3 KiB of buffer
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as board:
        board.bind((BOARD_IP, 0))
        to = sock.getsockname()
        print("UDP:    receive buffer %d bytes, bursts of %d datagrams" % (granted, burst))
        ratio = run("UDP", sizes, burst, lambda p: board.sendto(p, to),
                    lambda n: d.recv_batch_by_type(TYPE_LEN, n, TIMEOUT),
                    lambda n: python_batch(sock, n, udp_rule))
    d.close()
    return ratio


def bench_single(replies=20000, rounds=5):
    """A queued reply at a time: recv_by_type against a plain recvfrom."""
    d = DatagramSocket(BOARD_IP, 0, HOST_IP)
    sock = d._DatagramSocket__sendsock
    grant_buffer(sock)
    reply = bytes(70)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as board:
        board.bind((BOARD_IP, 0))
        to = sock.getsockname()

        def queue():
            for _ in range(replies):
                board.sendto(reply, to)

        def native():
            recv = d.recv_by_type
            for _ in range(replies):
                recv(70, TIMEOUT)

        def plain():
            recvfrom = sock.recvfrom
            for _ in range(replies):
                recvfrom(4096)

        best = {}
        for _ in range(rounds):
            for name, receive in (("C++", native), ("Python", plain)):
                queue()
                t0 = time.perf_counter()
                receive()
                best[name] = min(best.get(name, float("inf")), (time.perf_counter() - t0) / replies)
    d.close()
    print("Single     recv_by_type %6.2f us   plain recvfrom %6.2f us   ratio %5.2fx (queued 70-byte replies, best of %d)"
          % (best["C++"] * 1e6, best["Python"] * 1e6, best["C++"] / best["Python"], rounds))
    return best["C++"] / best["Python"]


def bench_frames(sizes, host_ns):
    board_ns = netns_tools.NetNS()
    try:
        host_ns.add_veth("tsk-host", "tsk-board", HOST_MAC, BOARD_MAC)
        host_ns.ip("link", "set", "tsk-board", "netns", board_ns.name)
        board_ns.exec("sysctl", "-q", "-w", "net.ipv6.conf.tsk-board.disable_ipv6=1", check=False)
        board_ns.ip("link", "set", "tsk-board", "up")
        with board_ns.entered():
            board = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        board.bind(("tsk-board", 0))
        host, brd = bytes.fromhex(HOST_MAC.replace(":", "")), bytes.fromhex(BOARD_MAC.replace(":", ""))
        f = framesocket(brd, "tsk-host")
        sock = f._framesocket__recvsock
        granted = grant_buffer(sock)
        burst = max(100, granted // 4096)
        print("Frames: receive buffer %d bytes, bursts of %d frames" % (granted, burst))
        kind = struct.pack("!H", TYPE_LEN)
        headers = {s: host + brd + struct.pack("!H", s) for s in (TYPE_LEN, WRONG_LEN)}
        ratio = run("Frames", sizes, burst, lambda p: board.send(headers[len(p)] + p),
                    lambda n: f.recv_batch_by_type(TYPE_LEN, n, TIMEOUT),
                    lambda n: python_batch(sock, n, frame_rule("tsk-host", host, brd, kind)))
        f.close()
        board.close()
        return ratio
    finally:
        board_ns.delete()


@contextlib.contextmanager
def private_namespace():
    """A private namespace with the thread inside, or None where none can be made."""
    reason = netns_tools.available()
    if reason:
        print("no private namespace (%s): loopback of this host" % reason)
        yield None
        return
    ns = netns_tools.NetNS()
    try:
        ns.exec("sysctl", "-q", "-w", "net.core.rmem_max=%d" % WANTED_BUFFER, check=False)
        now = ns.exec("sysctl", "-n", "net.core.rmem_max", check=False).stdout.strip()
        raised = now == str(WANTED_BUFFER)
        print("rmem_max: %s" % ("raised to %d inside the namespace" % WANTED_BUFFER if raised else
                                "not settable inside a namespace on this kernel, left alone; "
                                "the benchmark's sockets get their buffer with SO_RCVBUFFORCE"))
        with ns.entered():
            yield ns
    finally:
        ns.delete()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packets", type=int, default=200000)
    parser.add_argument("--wrong", type=float, default=0.1, help="share of wrong-length packets")
    args = parser.parse_args()
    sizes = stream(args.packets, args.wrong)
    print("%d packets of %d bytes, %d of them %d bytes" % (len(sizes), TYPE_LEN, sizes.count(WRONG_LEN), WRONG_LEN))
    with private_namespace() as ns:
        bench_single()
        bench_udp(sizes)
        if ns is None:
            print("Frames:    skipped (the veth pair needs a private namespace)")
        else:
            bench_frames(sizes, ns)


if __name__ == "__main__":
    main()
