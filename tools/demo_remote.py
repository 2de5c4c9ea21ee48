"""The remote client end to end: the device service of tools/device_service.py
on loopback, driven through RemoteDriver.

Part of the README's main command (tools/demo.py calls main()). It writes a
channel's waveform and IIR coefficients (sent as JSON text), stores a named
wave and runs a jump-table description over it, writes ADC settings (sent as
pickles) and loads a record answered as a pickled numpy array, sets a DC
level, follows a delay calibration by its progress text and shows that an
answer naming a forbidden global is refused. Then it prints what the service
now holds.
"""
import pickle
import sys

import numpy as np

from src.zeltaremote import RemoteDriver
from tools.device_service import DeviceService, serve


def drive(remote):
    period = 0.5 * np.sin(np.linspace(0, 2 * np.pi, 64, endpoint=False))
    remote.write("Waveform", period, ch=1)
    remote.write("IIR", [[0.98, -0.02], [0.5, 0.1]], ch=1)
    remote.waveform("sine", period)
    remote.run(0, jt_settings={"sine": {"wave": "sine", "cycles": 2.5}, "pause": {"idle": 100},
                               "again": {"wave": "sine", "cycles": 1}})
    held = remote.adcwrite("settings", {"mode": remote.avg_mode, "windows": [(0, 1000)], "repeats": 100})
    print("adcwrite('settings') answered the settings now held: %s" % (held,))
    record = remote.adcwrite("acquire", points=8)
    print("adcwrite('acquire') answered %s %s: %s" % (type(record).__name__, record.dtype, record))
    remote.dcwrite("bias", 1.25, ch=3)
    remote.idelay("set", 3, ch=1)
    remote.idelay("calibrate")
    while True:
        progress = remote.idelay("query")
        if isinstance(progress, dict):
            break
        print("idelay('query'): %s" % progress)
    try:
        remote.adcwrite("forbidden")
    except pickle.UnpicklingError as e:
        print("adcwrite('forbidden') refused: %s" % e)
    print("readback(ch=1): %s; the service's waveforms: %s" % (remote.readback(ch=1), list(remote.waveforms)))


def show(service):
    print("The service now holds:")
    for name, wave in service.waves.items():
        print("  wave %-6s %d samples, peak %.2f" % (name, len(wave), abs(wave).max()))
    for (name, ch), value in service.registers.items():
        print("  %s of channel %d: %s" % (name, ch, value))
    print("  jump table (%s): %s" % (service.jump_table_kind, list(service.jump_table.items())))
    for name, values in service.adc.items():
        print("  ADC %s: %s pickle bytes" % (name, [len(v) for v in values]))
    print("  DC levels: %s; channel delays: %s" % (service.dc, service.delays))


def main():
    service = DeviceService()
    server = serve(service)
    try:
        remote = RemoteDriver("127.0.0.1", server.port)
        print("\nRemote client %s" % remote)
        drive(remote)
        show(service)
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
