"""Capture throughput: frames through pcap_loop -> packet_handler ->
TaskScheduler.process -> CaptureTask.cache, with the C++ handler and tasks
against the same chain written plainly in Python over the same ctypes
declarations, in one run.

    .venv/bin/python bench/capture.py [--frames 100000] [--rate 95000]

Needs root: a veth pair in a private namespace, 1282-byte frames (the size of
an ADC raw packet) sent by a separate process on one end and captured on the
other. Linux lacks the two Windows-only buffer calls that run() makes first;
they are stubbed to no-ops here, as in the tests.

For each chain it prints:
- capacity: the frames per second the chain can carry, from the CPU time the
  capture thread spent per frame while a paced stream ran through it;
- flood: the frames per second it handled while the sender sent as fast as
  it could, with the frames it lost;
- at the target rate (--rate, by default 95,000 frames per second, the line
  rate of 1 GbE for these frames): the frames lost, and the rate the sender
  reached, since a busy machine may not send that fast;
and the ratios of the C++ chain to the Python one, once with the requester
waiting on a queue.Queue and once on a queue.SimpleQueue. The floor is the
ctypes callback alone (an empty Python function called by pcap_loop), which
every chain pays per frame; "chain alone" times the part each side
implements, called directly without the library or a waiting requester.
"""
import argparse
import ctypes
import os
import queue
import subprocess
import sys
import threading
import time
from collections.abc import Callable

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from src.infrastructure import tavo_types as wtypes  # noqa: E402
from src.infrastructure.tavo_pcap import PcapHandlerTavo  # noqa: E402
from src.infrastructure.task import CaptureTask, TaskScheduler  # noqa: E402
from tools import netns as netns_tools  # noqa: E402

FRAME = 1282
TX_IF, RX_IF = "cap-tx", "cap-rx"
TX_MAC, RX_MAC = "02:00:00:00:0c:01", "02:00:00:00:0c:02"
BOARD = bytes.fromhex("02000000 0b07")  # the source address the frames carry


# -- the reference: the same chain, written plainly in Python ------------------------
class PyHandler:
    HANDLER_SIGNATURE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(wtypes.pcap_pkthdr),
                                         ctypes.POINTER(ctypes.c_ubyte))

    class CallbackIsNotCallable(Exception):
        pass

    def __init__(self, device_name, src_mac, snap_length=65535, promiscuous=0, timeout=100):
        self._name = device_name.encode("utf-8")
        self._snap_length, self._promiscuous, self._timeout = snap_length, promiscuous, timeout
        self._err_buffer = ctypes.create_string_buffer(wtypes.PCAP_ERRBUF_SIZE)
        self._handle, self._callback, self._runflag = None, None, False
        self._callback_wrapper = self.HANDLER_SIGNATURE(self.packet_handler)

    def __enter__(self):
        handle = wtypes.pcap_open_live(self._name, self._snap_length, self._promiscuous, self._timeout,
                                       self._err_buffer)
        if handle:
            self._handle = handle
        return self

    def __exit__(self, *exc):
        if self._handle is not None:
            wtypes.pcap_close(self._handle)
            self._handle = None

    def packet_handler(self, param, header, pkt_pointer):
        if not isinstance(self._callback, Callable):
            raise self.CallbackIsNotCallable()
        pkt_data = ctypes.string_at(pkt_pointer, header.contents.caplen)
        return self._callback(self, param, header, pkt_data)

    def stop(self):
        if self._runflag:
            self._runflag = False
            wtypes.pcap_breakloop(self._handle)

    def run(self, callback=None, limit=0):
        if self._runflag:
            return
        self._runflag, self._callback = True, callback
        try:
            wtypes.pcap_setbuff(self._handle, 805306368)
            wtypes.pcap_setuserbuffer(self._handle, 1 << 30)
            wtypes.pcap_loop(self._handle, limit, self._callback_wrapper, None)
        finally:
            self._runflag = False


class PyTask:
    def __init__(self, src_mac, length, cnt, ctl_q):
        self.key = src_mac + length.to_bytes(2, "big")
        self._cnt, self._cache, self._recv_cnt = cnt, [None] * cnt, 0
        self._ctl_q, self._terminated = ctl_q, False

    def cache(self, payload):
        self._cache[self._recv_cnt] = payload
        self._recv_cnt += 1
        self._ctl_q.put(0, block=True)
        return self._recv_cnt >= self._cnt

    def get_cache(self):
        self._terminated = True
        return self._cache[:self._recv_cnt]

    def is_terminated(self):
        return self._terminated

    def get_size(self):
        return self._recv_cnt


class PyScheduler:
    def __init__(self):
        self._task_dict = {}

    def registry(self, task):
        slot = self._task_dict.get(task.key)
        if slot is not None and not slot.is_terminated():
            return False
        self._task_dict[task.key] = task
        return True

    def process(self, pkt_data):
        key = pkt_data[6:14]
        task = self._task_dict.get(key)
        if task is None:
            return
        if task.is_terminated():
            self._task_dict[key] = None
            return
        if task.cache(pkt_data[14:]) and self._task_dict.get(key) is task:
            self._task_dict[key] = None


CHAINS = {"C++": (PcapHandlerTavo, TaskScheduler, CaptureTask), "Python": (PyHandler, PyScheduler, PyTask)}

# -- the sender: a process of its own, so that it does not share the GIL ----------------
SENDER = r"""
import socket, sys, time
n, rate, first = int(sys.argv[1]), float(sys.argv[2]), bytes.fromhex(sys.argv[3])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[4], 0))
frames = [first[:14] + i.to_bytes(4, "big") + first[18:] for i in range(256)]
sys.stdin.readline()                      # go
t0 = time.perf_counter()
burst = 64
for i in range(0, n, burst):
    for j in range(i, min(n, i + burst)):
        s.send(frames[j & 255])
    if rate:
        ahead = (i + burst) / rate - (time.perf_counter() - t0)
        if ahead > 0:
            time.sleep(ahead)
print(n / (time.perf_counter() - t0), flush=True)
"""


def frame_bytes():
    payload = bytes(range(256)) * 5
    return bytes.fromhex(RX_MAC.replace(":", "")) + BOARD + (FRAME - 14).to_bytes(2, "big") + payload[:FRAME - 14]


def capture(ns, chain, frames, rate, make_queue):
    """Sends `frames` frames at `rate` (0: as fast as possible) and captures them
    through `chain`, with a requester thread taking the items from its queue.
    Returns (frames handled, seconds from the first to the last handled frame,
    capture-thread CPU seconds, the rate the sender reached)."""
    Handler, Scheduler, Task = CHAINS[chain]
    sched, q = Scheduler(), make_queue()
    task = Task(BOARD, FRAME - 14, frames, q)
    sched.registry(task)
    stamps = [0.0, 0.0]

    def callback(handler, param, header, pkt_data):
        sched.process(pkt_data)
        stamps[1] = time.perf_counter()

    def first(handler, param, header, pkt_data):
        stamps[0] = time.perf_counter()
        handler._callback = callback
        callback(handler, param, header, pkt_data)

    def requester():
        for _ in range(frames):
            try:
                q.get(timeout=2)
            except queue.Empty:
                break

    with Handler(RX_IF, None) as rx:
        taker = threading.Thread(target=requester, daemon=True)
        taker.start()
        sender = subprocess.Popen(["ip", "netns", "exec", ns.name, sys.executable, "-c", SENDER, str(frames),
                                   str(rate), frame_bytes().hex(), TX_IF], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        sent = []

        def watchdog():
            sent.append(float(sender.stdout.readline() or 0))
            time.sleep(0.3)          # what is still in the ring arrives by then
            rx.stop()
        dog = threading.Thread(target=watchdog, daemon=True)
        dog.start()
        sender.stdin.write("go\n")
        sender.stdin.flush()
        cpu0 = time.thread_time()
        rx.run(first, limit=frames)
        cpu = time.thread_time() - cpu0
        sender.wait()
        dog.join()
        taker.join()
    return task.get_size(), stamps[1] - stamps[0], cpu, sent[0]


def floor(ns, frames):
    """CPU seconds per frame of pcap_loop calling an empty Python callback."""
    with PcapHandlerTavo(RX_IF, None) as rx:
        count = [0]

        def empty(param, header, pkt):
            count[0] += 1
        wrapper = wtypes.pcap_handler(empty)
        sender = subprocess.Popen(["ip", "netns", "exec", ns.name, sys.executable, "-c", SENDER, str(frames),
                                   "200000", frame_bytes().hex(), TX_IF], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        dog = threading.Thread(target=lambda: (sender.stdout.readline(), time.sleep(0.3),
                                               wtypes.pcap_breakloop(rx._handle)), daemon=True)
        dog.start()
        sender.stdin.write("go\n")
        sender.stdin.flush()
        cpu0 = time.thread_time()
        wtypes.pcap_loop(rx._handle, frames, wrapper, None)
        cpu = time.thread_time() - cpu0
        sender.wait()
        dog.join()  # the handle stays open until nothing can break its loop any more
    return cpu / max(count[0], 1)


def chain_alone(chain, frames):
    """Seconds per frame of packet_handler -> process -> cache called directly
    with the objects ctypes hands over, no library and no waiting requester:
    the part of the chain that each side implements."""
    Handler, Scheduler, Task = CHAINS[chain]
    data = frame_bytes()
    buf = (ctypes.c_ubyte * len(data)).from_buffer_copy(data)
    pkt = ctypes.cast(buf, ctypes.POINTER(ctypes.c_ubyte))
    header = ctypes.pointer(wtypes.pcap_pkthdr(caplen=len(data), len=len(data)))
    handler, sched, q = Handler(RX_IF, None), Scheduler(), queue.SimpleQueue()
    handler._callback = lambda h, param, hdr, pkt_data: sched.process(pkt_data)
    call = handler.packet_handler
    batch, elapsed = 1000, 0.0
    for _ in range(max(1, frames // batch)):
        task = Task(BOARD, FRAME - 14, batch, q)
        sched.registry(task)
        t0 = time.perf_counter()
        for _ in range(batch):
            call(None, header, pkt)
        elapsed += time.perf_counter() - t0
        task.get_cache()
    return elapsed / (max(1, frames // batch) * batch)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100000)
    parser.add_argument("--rate", type=float, default=95000.0)
    parser.add_argument("--paced", type=float, default=50000.0, help="rate of the capacity runs")
    args = parser.parse_args()
    reason = netns_tools.available()
    if reason:
        print("skipped: %s" % reason)
        return
    wtypes.pcap_setbuff = wtypes.pcap_setuserbuffer = lambda handle, size: 0
    ns = netns_tools.NetNS()
    try:
        ns.add_veth(TX_IF, RX_IF, TX_MAC, RX_MAC)
        with ns.entered():
            print("%d frames of %d bytes per run over a veth pair; libpcap %s" % (
                args.frames, FRAME, wtypes.pcap_lib_version().decode()))
            floor_cpu = floor(ns, args.frames)
            print("floor  pcap_loop calling an empty ctypes callback: %.2f us CPU per frame (%.0f frames/s)"
                  % (floor_cpu * 1e6, 1 / floor_cpu))
            alone = {chain: chain_alone(chain, args.frames) for chain in CHAINS}
            print("chain alone (packet_handler -> process -> cache, called directly): C++ %.2f us, Python %.2f us"
                  " per frame, ratio %.2fx" % (alone["C++"] * 1e6, alone["Python"] * 1e6, alone["Python"] / alone["C++"]))
            for make_queue in (queue.Queue, queue.SimpleQueue):
                rows = {}
                print("requester queue: %s" % make_queue.__name__)
                for chain in CHAINS:
                    handled, _, cpu, _ = capture(ns, chain, args.frames, args.paced, make_queue)
                    f_handled, f_elapsed, _, f_sent = capture(ns, chain, args.frames, 0, make_queue)
                    r_handled, _, _, r_sent = capture(ns, chain, args.frames, args.rate, make_queue)
                    rows[chain] = (handled / cpu, f_handled / f_elapsed)
                    print("  %-6s capacity %7.0f frames/s (%.2f us CPU per frame; at %.0f/s lost %d) | flood %7.0f"
                          " frames/s, lost %d (sender %.0f/s) | at %.0f/s: lost %d (sender reached %.0f/s)"
                          % (chain, handled / cpu, 1e6 * cpu / handled, args.paced, args.frames - handled,
                             f_handled / f_elapsed, args.frames - f_handled, f_sent, args.rate,
                             args.frames - r_handled, r_sent))
                cpp, py = rows["C++"], rows["Python"]
                print("  ratio C++/Python: capacity %.2fx, flood %.2fx" % (cpp[0] / py[0], cpp[1] / py[1]))
    finally:
        ns.delete()


if __name__ == "__main__":
    main()
