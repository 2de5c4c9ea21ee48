"""The AWG board end to end: the driver AWGDevice over its board handle and
the UDP transport, against an emulated AWG board at the address that
config/emulator.json gives board AWG1.

It opens the board with the readback handshake, runs a waveform on two
channels, uploads a long sparse wave compressed, burns and plays a channel,
reads the board back, prints what each channel of the emulated board now
holds, and closes the board.
"""
import numpy as np

from src.awgdevice import AWGDevice
from src.infrastructure import config
from tools.emulator_awg import AWGBoardEmulator

BOARD = "AWG1"


def pulse_train(samples, period, width):
    """Gaussian pulses of `width` samples every `period` samples, zero between them."""
    wave = np.zeros(samples)
    t = np.arange(width) - width / 2
    pulse = 0.8 * np.exp(-(t / (width / 6)) ** 2)
    for start in range(period // 2, samples - width, period):
        wave[start:start + width] = pulse
    return wave


def show_readback(status):
    if status is None:
        print("  the board did not answer its readback")
        return
    for key, value in status.items():
        shown = ".".join(map(str, value)) if key == "UDP_IP" else value
        print("  %-14s %s" % (key, shown))


def main():
    with AWGBoardEmulator(config.QueryHostIp(BOARD), channels=config.QueryHostChannels(BOARD) or 4) as board:
        awg = AWGDevice(BOARD, timeout=1)
        awg.open()
        print("Opened %s (%s, %d channels at %.3g samples/s): it answered its readback"
              % (BOARD, awg.version, awg.n_channels, awg.srate))

        sine = 0.5 * np.sin(np.linspace(0, 2 * np.pi, 64, endpoint=False))
        awg.run(wave=sine, channel=[0, 1], amplitude=0.75, offset=-0.1, wave_cycles=4)
        print("\nrun: a 64-sample sine, 4 times per pass, on channels 1 and 2 (amplitude 0.75, offset -0.1)")

        sparse = pulse_train(200_000, period=40_000, width=400)
        segments = awg.split(sparse)
        awg.set_waver_compressed(sparse, channel=2)
        kept = sum(end - begin for flag, (begin, end) in segments if flag == 1)
        print("set_waver_compressed: %d samples of pulses on channel 3 in %d segments; %d samples stored, "
              "the zero runs played as idle entries" % (len(sparse), len(segments), kept))

        ramp = np.linspace(-1, 1, 128)
        awg.write("Waveform", ramp, ch=4)
        print("write('Waveform', ...): a 128-sample ramp burned into channel 4 and played endlessly")

        print("\nreadback:")
        show_readback(awg.readback())
        board.settle()
        print("\nWhat the board now holds (amplitude and offset as fractions of full scale):")
        print(board.table())
        for line in board.errors:
            print("transfer error: " + line)

        awg.close()
        board.settle()
        print("\nclosed: every channel reset (%s)" % ", ".join(
            "CH%d %s" % (ch.index + 1, "stopped" if not ch.running else "still running") for ch in board.channels))
        return 1 if board.errors else 0
