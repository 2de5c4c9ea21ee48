"""An ADC acquisition over UDP on loopback: the emulated board streams each
kind of result burst out of order, the batch receive of the UDP transport
takes it, and the records reassemble the signal that was sent."""
import numpy as np
import pytest

from src.infrastructure import config
from src.infrastructure.datagramsocket import DatagramSocket
from tools import demo_adc
from tools.emulator_adc import acquire_request
from tools.testnet import ip


@pytest.fixture
def host(adc_board):
    sock = DatagramSocket(adc_board.ip, 31003, ip(1))
    yield sock
    sock.close()


def burst(board, host, mode):
    acquisition = board.acquisitions[mode]
    host.send(acquire_request(mode))
    sent = len(acquisition.packets) - len(board.drop) + len(board.duplicate)
    packets, count = host.recv_batch_by_type(acquisition.packet_len, sent, timeout=2)
    assert count == sent
    return acquisition, packets


@pytest.mark.parametrize("mode", ["avg", "raw", "demod", "demod_old"])
def test_a_shuffled_burst_reassembles_the_signal_sent(adc_board, host, mode):
    acquisition, packets = burst(adc_board, host, mode)
    assert len(packets) == len(acquisition.packets)
    assert packets != acquisition.packets and sorted(packets) == sorted(acquisition.packets)
    result = demo_adc.reassemble(mode, packets, acquisition)
    assert result.shape == acquisition.expected.shape
    np.testing.assert_array_equal(result, acquisition.expected)


def test_a_lost_packet_shortens_the_averages_and_stops_the_raw_points(adc_board, host):
    adc_board.drop = (5,)
    adc_board.duplicate = (7,)
    acquisition, packets = burst(adc_board, host, "avg")
    result = demo_adc.reassemble("avg", packets, acquisition)
    kept = np.delete(acquisition.expected.reshape(-1, 512), 5, axis=0).ravel()
    np.testing.assert_array_equal(result, kept)
    acquisition, packets = burst(adc_board, host, "raw")
    with pytest.raises(ValueError, match="points asked"):
        demo_adc.reassemble("raw", packets, acquisition)


def test_the_demo_sends_the_tables_and_checks_every_burst(board_table, capsys):
    assert demo_adc.main() == 0
    out = capsys.readouterr().out
    assert "800-byte window table (window 0: 00 00 00 fa 02 00 00 00)" in out
    assert out.count("equal to the signal sent") == 4
    assert config.QueryHostIp("ADC1") == ip(4)
