"""The AWG driver over raw frames on a veth pair: run(transparent=True)
wraps every frame of the run in the pass-through envelope, and the frames
after it, also after a run that failed, go out plain."""
import select
import socket

import numpy as np
import pytest

from src.awgdevice import AWGDevice

PORT = bytes.fromhex("020000000099")
ENVELOPE = 34


@pytest.fixture
def wire(veth, board_table):
    """A driver of a board behind the host end, and a reader of the frames that reach the board end."""
    board_table({"version": "v7", "netif": veth.host_if, "transparent": {veth.board_mac: "02:00:00:00:00:99"},
                 "boards": {"AWGF": {"mac": veth.board_mac, "socket_type": "framesocket", "channels": 4}}})
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)) as sniffer:
        sniffer.bind((veth.board_if, 0))
        dev = AWGDevice("AWGF", timeout=0.2)

        def frames():
            out = []
            while select.select([sniffer], [], [], 0.2)[0]:
                out.append(sniffer.recv(65536))
            return out

        yield dev, frames, bytes.fromhex(veth.board_mac.replace(":", ""))
        dev.handle.close()


def test_run_is_wrapped_and_what_follows_is_not(wire):
    dev, frames, board = wire
    dev.run(wave=np.ones(600), channel=[0, 1], transparent=True)
    wrapped = frames()
    # per channel: amplitude, offset, 2 SRAM chunks, 1 jump-table chunk, reg; one first-wave index before
    assert len(wrapped) == 1 + 2 * 6
    assert all(f[:6] == PORT and f[14:18] == b"ORTA" and f[ENVELOPE:ENVELOPE + 6] == board for f in wrapped)
    assert dev.handle.get_sock().transparency is False
    dev.play(1)
    plain = frames()
    assert len(plain) == 1 and plain[0][:6] == board and len(plain[0]) == 14 + 58


def test_switched_off_after_a_failed_run(wire):
    dev, frames, board = wire
    with pytest.raises(IndexError):
        dev.run(channel=[0, 7], transparent=True)
    # the first-wave index, then channel 0 whole (amplitude, offset, one SRAM chunk, one jump-table chunk, reg)
    sent = frames()
    assert len(sent) == 1 + 5 and all(f[:6] == PORT for f in sent)
    dev.play(1)
    assert [f[:6] for f in frames()] == [board]
