"""A board emulator on a real UDP socket.

It listens on (ip, 10000) like a board, records every datagram it receives,
and answers readback requests with a 70-byte readback reply:

- a 58-byte AWG register request with byte 3 set (readback) gets the AWG
  readback reply (board IP, trigger count, build, memory counters, ...);
- a 7-byte BDAC reset packet with byte 3 set gets the BDAC reply (version
  byte, 32-bit little-endian count).

For tests it can stay silent, answer late, send wrong-length packets before
its reply, or have a foreign address send one; `responder` replaces the
default answers altogether.

UDP gives no order between the sender's return and the board's work:
`settle()` waits until the board has handled everything sent to it before
(a silent board has recorded it).
"""
import socket
import struct
import threading
import time
import uuid

BOARD_PORT = 10000
READBACK_LEN = 70
SYNC = b"tesk-emulator-sync:"


def awg_readback_reply(ip, trigger_cnt=0, build=0x21, sync_fail=0, fail_time=0, cnt_value_out=0,
                       mem_out=(0, 0, 0, 0), led_shin_cnt=0):
    """The 70-byte AWG readback reply: little-endian fields at their board offsets."""
    reply = bytearray(READBACK_LEN)
    reply[34:38] = socket.inet_aton(ip)[::-1]  # read back as a little-endian 32-bit number
    struct.pack_into("<H", reply, 48, trigger_cnt)
    reply[51] = build
    reply[52] = sync_fail
    struct.pack_into("<HH", reply, 53, fail_time, cnt_value_out)
    struct.pack_into("<HHHH", reply, 58, *mem_out)
    struct.pack_into("<I", reply, 66, led_shin_cnt)
    return bytes(reply)


def bdac_readback_reply(version=2, count=0):
    reply = bytearray(READBACK_LEN)
    reply[0] = version
    struct.pack_into("<I", reply, 1, count)
    return bytes(reply)


class BoardEmulator:
    """One emulated board answering on (ip, port) until close()."""

    def __init__(self, ip="127.0.0.2", port=BOARD_PORT):
        self.ip = ip
        self.port = port
        self.received = []          # (payload, sender address), in arrival order
        self.silent = False         # receive and record, answer nothing
        self.delay = 0.0            # seconds before each answer
        self.before_reply = []      # datagrams sent from the board's own address before each answer
        self.foreign = []           # (source ip, datagram) sent from another address before each answer
        self.responder = None       # callable(payload, addr) -> list of datagrams, replacing the default answers
        self.readbacks = 0
        self._syncs = {}            # settle()'s tokens not yet reached -> their events
        self._cond = threading.Condition()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((ip, port))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="board-emulator-%s" % ip, daemon=True)
        self._thread.start()

    # -- what a test or the demo uses --------------------------------------
    def answers(self, payload, addr):
        """The datagrams the board sends back for `payload`."""
        if self.responder is not None:
            return list(self.responder(payload, addr) or [])
        if len(payload) == 58 and payload[3] == 1:
            self.readbacks += 1
            return [awg_readback_reply(self.ip, trigger_cnt=len(self.received), led_shin_cnt=self.readbacks,
                                       mem_out=(1, 2, 3, 4))]
        if len(payload) == 7 and payload[3] == 1:
            self.readbacks += 1
            return [bdac_readback_reply(count=self.readbacks)]
        return []

    def send(self, data, to):
        """Send one datagram from the board's address to `to` (ip, port)."""
        self._sock.sendto(data, to)

    def send_from(self, data, to, src_ip=None):
        """Send one datagram from another address (a foreign sender; by default .99 of the board's /24)."""
        if src_ip is None:
            src_ip = self.ip.rsplit(".", 1)[0] + ".99"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((src_ip, 0))
            s.sendto(data, to)

    def wait_received(self, count, timeout=5.0):
        """Wait until `count` datagrams were received; returns the list."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("board emulator got %d datagrams, expected %d" % (len(self.received), count))
                self._cond.wait(left)
            return list(self.received)

    def settle(self, timeout=5.0):
        """Wait until the board has handled every datagram sent to it before this call."""
        if self._stop.is_set():
            raise RuntimeError("the board emulator on %s is closed" % self.ip)
        token = SYNC + uuid.uuid4().hex.encode()
        done = self._syncs[token] = threading.Event()
        # the board's socket queues datagrams in arrival order: once it reads
        # this one, it has handled every one before
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(token, (self.ip, self.port))
        if not done.wait(timeout):
            self._syncs.pop(token, None)
            raise TimeoutError("the board emulator on %s did not catch up within %ss" % (self.ip, timeout))

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the board's loop ---------------------------------------------------
    def _run(self):
        import select
        while not self._stop.is_set():
            r, _, _ = select.select([self._sock], [], [], 0.05)
            if not r:
                continue
            try:
                payload, addr = self._sock.recvfrom(65535)
            except OSError:
                return
            if payload.startswith(SYNC):   # settle()'s, never the board's (a late one too)
                done = self._syncs.pop(payload, None)
                if done is not None:
                    done.set()
                continue
            with self._cond:
                # how to answer is decided as the datagram is recorded: a test
                # that saw it arrive may change the settings for the next one
                silent, delay = self.silent, self.delay
                foreign, before_reply = list(self.foreign), list(self.before_reply)
                self.received.append((payload, addr))
                self._cond.notify_all()
            if silent:
                continue
            out = self.answers(payload, addr)
            if not out:
                continue
            if delay:
                time.sleep(delay)
            for src_ip, data in foreign:
                self.send_from(data, addr, src_ip)
            for data in before_reply:
                self._sock.sendto(data, addr)
            for data in out:
                self._sock.sendto(data, addr)


if __name__ == "__main__":
    import sys
    ip = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.2"
    with BoardEmulator(ip) as board:
        print("board emulator on %s:%d (Ctrl-C ends it)" % (ip, BOARD_PORT))
        try:
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            pass
