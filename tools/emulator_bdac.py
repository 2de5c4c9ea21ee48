"""BDAC boards for the board emulator (both generations), and a remote frame
service for boards reached through the RPC transport.

Both boards listen like `BoardEmulator` on (ip, 10000), record every packet
by kind and keep each channel's state decoded from what they receive, in
the layouts of the packet editors (src/bdac/bdac_editor.py):

- a memory packet (length a multiple of 3): a 3-byte header (start address,
  instruction count) and step instructions, written into program memory;
- later generation (`BDACBoard`): the 40-byte registry packet runs the
  program (output enables, levels, dynamic steps) with its channel modes and
  trigger counts; the 7-byte reset packet resets the board when its flag is
  set and, in readback mode 1, gets the 70-byte reply at once;
- first generation (`BDACBoardOld`): the 86-byte registry packet carries
  modes and biases and runs the program, or resets the board; with its
  readback flag set it is a readback request alone, and gets the reply.

The reply holds the board's version byte (2 later, 1 first generation) and,
as 32-bit little-endian count, the registry packets played since the last
reset. A reset clears the run state (outputs off, levels 0 V, modes 0, count
0) and keeps the program memory. Counted readback modes are recorded but
never answered (the emulator sees no triggers). `silent` (of the base)
makes a board that records and answers nothing; `settle()` (of the base)
waits until the board has handled everything sent to it before.
"""
import select
import socket
import threading
import time

import rpyc

from src.bdac.bdac_editor import (CHANNELS, MEMORY_HEADER, REG_MODE, REG_PROGRAM_LEN, REG_TRIGGER_TIMES,
                                  REGISTRY_LEN, code_to_volts)
from src.bdac.bdac_registry_old import BIASBASE, CYCLES, DELAY, MODEBASE, READBACK, RESET
from src.bdac.step_table import DELAY as OP_DELAY, FINAL, OUTPUT
from tools.emulator import BOARD_PORT, BoardEmulator, bdac_readback_reply
from tools.rpycserver import Server

RESET_LEN = 7
OLD_REGISTRY_LEN = 86
STEP_NS = 40                     # one cycle of the 25 MHz step clock


def _signed(value, bits):
    return value - (1 << bits) if value & (1 << (bits - 1)) else value


def decode_program(words):
    """(output mask, {channel: [[code, cycles], ...]}) of a step program, up to its end instruction."""
    mask, steps, current = 0, {}, None
    for word in words:
        op, value = word >> 20, word & 0xFFFFF
        if op == FINAL:
            break
        if op == OUTPUT:
            mask = value
        elif op == OP_DELAY and current is not None:
            steps[current][-1][1] += value
        elif 1 <= op <= CHANNELS:
            steps.setdefault(op, []).append([_signed(value, 20), 0])
            current = op
    return mask, steps


class ChannelState:
    def __init__(self):
        self.output = False
        self.mode = 0
        self.level = 0.0                 # volts: the static level, or the first of the steps
        self.steps = []                  # (volts, ns) of a dynamic bias
        self.trigger_times = 0

    def __repr__(self):
        return "ChannelState(output=%r, mode=%r, level=%r, steps=%r, trigger_times=%r)" % (
            self.output, self.mode, self.level, self.steps, self.trigger_times)


class _BDACBoard(BoardEmulator):
    version = 0

    def __init__(self, ip, port=BOARD_PORT):
        self.memory = {}                 # address -> 24-bit instruction word
        self.memory_packets, self.registry_packets, self.reset_packets = [], [], []
        self.readback_requests = []      # the packets that asked for a reply
        self.handled = 0                 # packets decoded so far
        self._power_up()
        BoardEmulator.__init__(self, ip, port)

    def _power_up(self):
        self.channels = [ChannelState() for _ in range(CHANNELS)]
        self.count = 0

    # -- what a test or the demo uses --------------------------------------------
    def wait_handled(self, count, timeout=5.0):
        """Wait until `count` packets were decoded (answered or not)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.handled < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("BDAC board decoded %d packets, expected %d" % (self.handled, count))
                self._cond.wait(left)

    def channel(self, ch):
        """The state of channel ch (1 to 8)."""
        return self.channels[ch - 1]

    def describe(self):
        lines = []
        for ch, s in enumerate(self.channels, 1):
            what = "steps %s" % ", ".join("%+.4f V for %d ns" % st for st in s.steps) if s.steps else "%+.4f V" % s.level
            lines.append("channel %d: output %s, mode %d, %s" % (ch, "on " if s.output else "off", s.mode, what))
        return lines

    # -- decoding ------------------------------------------------------------------
    def answers(self, payload, addr):
        if self.responder is not None:
            return BoardEmulator.answers(self, payload, addr)
        try:
            return self._decode(payload)
        finally:
            with self._cond:
                self.handled += 1
                self._cond.notify_all()

    def _write_memory(self, payload):
        self.memory_packets.append(payload)
        start = int.from_bytes(payload[0:2], "little")
        body = payload[MEMORY_HEADER:MEMORY_HEADER + 3 * payload[2]]
        for i in range(len(body) // 3):
            self.memory[start + i] = int.from_bytes(body[3 * i:3 * i + 3], "little")

    def _run_program(self, length=None):
        words, address = [], 0
        while address in self.memory and (length is None or address < length):
            words.append(self.memory[address])
            address += 1
        mask, steps = decode_program(words)
        for i, s in enumerate(self.channels):
            s.output = bool(mask >> i & 1)
            mine = steps.get(i + 1, [[0, 0]])
            s.level = code_to_volts(mine[0][0])
            dynamic = len(mine) > 1 or mine[0][1] > 0
            s.steps = [(code_to_volts(code), cycles * STEP_NS) for code, cycles in mine] if dynamic else []
        self.count += 1

    def _decode(self, payload):
        if payload and len(payload) % 3 == 0:
            self._write_memory(payload)
            return []
        return self._decode_request(payload)

    def _readback(self, payload, mode):
        """The reply to a readback request in `mode`: at once in mode 1."""
        if not mode:
            return []
        self.readback_requests.append(payload)
        return [bdac_readback_reply(version=self.version, count=self.count)] if mode == 1 else []

    def _decode_request(self, payload):
        raise NotImplementedError


class BDACBoard(_BDACBoard):
    """A BDAC board of the later generation."""
    version = 2

    def _decode_request(self, payload):
        if len(payload) == REGISTRY_LEN:
            self.registry_packets.append(payload)
            self._run_program(int.from_bytes(payload[REG_PROGRAM_LEN:REG_PROGRAM_LEN + 2], "little"))
            for i, s in enumerate(self.channels):
                s.mode = payload[REG_MODE + i]
                s.trigger_times = int.from_bytes(payload[REG_TRIGGER_TIMES + 2 * i:REG_TRIGGER_TIMES + 2 * i + 2], "little")
        elif len(payload) == RESET_LEN:
            self.reset_packets.append(payload)
            if payload[0]:
                self._power_up()
            return self._readback(payload, payload[3])
        return []


class BDACBoardOld(_BDACBoard):
    """A BDAC board of the first generation."""
    version = 1
    registry_delay = 0               # DELAY and CYCLES of the last registry packet played
    registry_cycles = 0

    def _decode_request(self, payload):
        if len(payload) != OLD_REGISTRY_LEN:
            return []
        self.registry_packets.append(payload)
        if payload[READBACK]:
            return self._readback(payload, payload[READBACK])
        if payload[RESET]:
            self._power_up()
        else:
            self._run_program()
            for i, s in enumerate(self.channels):
                s.mode = payload[MODEBASE + i]
                code = int.from_bytes(payload[BIASBASE + 3 * i:BIASBASE + 3 * i + 3], "little")
                s.level = code_to_volts(_signed(code, 24))
            self.registry_delay = payload[DELAY]
            self.registry_cycles = int.from_bytes(payload[CYCLES:CYCLES + 2], "little")
        return []


class FrameService(rpyc.Service):
    """The remote frame service that `RPCSocket` forwards to: it sends each
    board's payloads over UDP to the board's address and collects its replies
    by length. `routes` maps a board's MAC (6 bytes) to its IP; `calls`
    records every call (name, payload or None, further arguments)."""

    def __init__(self, routes):
        self._routes = dict(routes)
        self._socks = {}
        self.calls = []

    def _sock(self, dst):
        dst = bytes(dst)
        if dst not in self._socks:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self._socks[dst] = s
        return self._socks[dst], (self._routes[dst], BOARD_PORT)

    def _collect(self, dst, type_len, count, timeout):
        sock, board = self._sock(dst)
        got, deadline = [], time.monotonic() + timeout
        while len(got) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            data, addr = sock.recvfrom(65535)
            if len(data) == type_len and addr[0] == board[0]:
                got.append(data)
        return got

    def exposed_send(self, dst, netif, payload):
        self.calls.append(("send", bytes(payload), netif))
        sock, board = self._sock(dst)
        sock.sendto(bytes(payload), board)

    def exposed_recv_by_type(self, dst, netif, type_len, timeout):
        self.calls.append(("recv_by_type", None, type_len, timeout))
        got = self._collect(dst, type_len, 1, timeout)
        return got[0] if got else None

    def exposed_recv_batch_by_type(self, dst, netif, type_len, batch_size, timeout):
        self.calls.append(("recv_batch_by_type", None, type_len, batch_size, timeout))
        got = self._collect(dst, type_len, batch_size, timeout)
        return tuple(got), len(got)

    def exposed_recv_send(self, dst, netif, payload, type_len, batch_size, timeout, total):
        self.calls.append(("recv_send", bytes(payload), type_len, batch_size, timeout, total))
        sock, board = self._sock(dst)
        sock.sendto(bytes(payload), board)
        got = self._collect(dst, type_len, batch_size, timeout)
        return tuple(got), len(got)

    def close(self):
        for s in self._socks.values():
            s.close()


class FrameServer:
    """A `FrameService` served over RPyC on (host, port) until close(); port 0
    picks a free one, then in `port`."""

    def __init__(self, routes, host="localhost", port=18861):
        self.service = FrameService(routes)
        self._server = Server(self.service, hostname=host, port=port,
                                      protocol_config={"allow_public_attrs": True})
        self._thread = threading.Thread(target=self._server.start, name="frame-service", daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 5
        while not self._server.active:
            if time.monotonic() > deadline:
                raise TimeoutError("the frame service did not start listening")
            time.sleep(0.005)
        self.port = self._server.port

    def close(self):
        self._server.close()
        self._thread.join(2)
        self.service.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

