"""The ADC part of the main use, against the emulated ADC board on loopback.

It opens the handle of board ADC1 of config/emulator.json (a DeviceBase,
which picks the UDP transport), sends the board a demodulation-window table
and a mixing table, then asks for one burst of each result kind. Each burst
arrives out of order; it is received with the batch receive of the UDP
transport, put in counter order and reassembled into float64 arrays, which
are checked against the signal the emulated board sent.
"""
import sys

import numpy as np

from src.adc.adc_mixmap import MixTable
from src.adc.adc_results import AvgData, DemodulationData, RawData
from src.adc.adc_settings import ADCSettings
from src.infrastructure import config
from src.infrastructure.devicebase import DeviceBase
from tools.emulator_adc import AdcBoard, acquire_request

BOARD = "ADC1"
SAMPLERATE = 4  # samples per ns


def settings_packets():
    windows = ADCSettings()
    windows.set_dmo_settings([(1000, 2048), (4000, 2048), (7000, 2048)], period=4)
    mix = MixTable()
    mix.set_payload(bytes(range(256)) * 4)
    return windows.getPayload(), mix.getPayload()


def receive(board, mode, acquisition):
    board.blindsend(acquire_request(mode))
    packets, count = board.recv_batch(acquisition.packet_len, len(acquisition.packets), timeout=3)
    return packets


def reassemble(mode, packets, acquisition):
    """The result array of a burst, from the packets as they arrived."""
    if mode in ("avg", "raw"):
        record = (AvgData if mode == "avg" else RawData)([])
        record.set_data(record.parse_unordered_data(packets))
        points = acquisition.expected.shape[-1]
        # one trigger, a window of `points` samples at SAMPLERATE samples per ns
        return record.get_list(1, points / SAMPLERATE, 1)
    if mode == "demod":
        ordered = sorted(packets, key=lambda p: int.from_bytes(p[:2], "big"))
        windows, frequencies, channels, _, reps = acquisition.expected.shape
        return DemodulationData(ordered).get_list(reps, windows, frequencies, channels, offset=2)
    ordered = sorted(packets, key=lambda p: DemodulationData(p).get_count_index())
    windows, _, _, reps = acquisition.expected.shape
    return DemodulationData(ordered).get_list_old(reps, windows)


def counters(mode, packets, shown=6):
    at = 82 if mode == "demod_old" else 0
    return ", ".join(str(int.from_bytes(p[at:at + 2], "big")) for p in packets[:shown]) + ", ..."


def main():
    config.load()
    ip = config.QueryHostIp(BOARD)
    ok = True
    with AdcBoard(ip) as emulated:
        board = DeviceBase(BOARD)
        try:
            windows, mix = settings_packets()
            board.blindsend(windows)
            board.blindsend(mix)
            emulated.wait_received(2)
            print("\nADC board %s at %s: sent an %d-byte window table (window 0: %s) and a %d-byte mixing table"
                  % (BOARD, ip, len(windows), windows[:8].hex(" "), len(mix)))
            for mode in ("avg", "raw", "demod", "demod_old"):
                acquisition = emulated.acquisitions[mode]
                packets = receive(board, mode, acquisition)
                result = reassemble(mode, packets, acquisition)
                same = result.shape == acquisition.expected.shape and np.array_equal(result, acquisition.expected)
                ok = ok and same and len(packets) == len(acquisition.packets)
                print("  %-9s %3d of %d packets of %4d bytes, counters as received %s -> %s %s: %s"
                      % (mode, len(packets), len(acquisition.packets), acquisition.packet_len,
                         counters(mode, packets), result.dtype, result.shape,
                         "equal to the signal sent" if same else "DIFFERS from the signal sent"))
        finally:
            board.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
