"""A small remote device service over RPyC, for the tests and the demo of the
remote client (src.zeltaremote). Not a deliverable: it stands where a lab's
device service would and keeps the state a device would hold.

- write(name, value, ch=1): "Waveform" stores a channel's samples, "IIR" and
  "IIR_FILTER_COE" take their coefficients as JSON text, any other name sets a
  register; read(name, ch=1) answers it.
- waveform(name, samples=None) stores a named wave or answers it; the member
  `waveforms` is the dictionary of stored waves, `numpy` the service's numpy.
- run(*channels, jt_settings=None): takes a jump-table description, read in
  its order through the client's reference.
- adcwrite(name, *values): values arrive as pickle bytes and are kept as
  such, never loaded; the answer is the first one back (the setting now held)
  or None. "acquire" answers a pickled numpy record instead, "forbidden" a
  pickle naming a global no client should load; `answers` overrides a name's
  answer with raw bytes.
- dcwrite(name, value, ch=1) and dcread(name, ch=1): DC levels.
- idelay("set", value, ch=1), idelay("calibrate") and idelay("query"): the
  query answers the calibration's completed fraction while it runs, then the
  channel delays as a dictionary.
- poweroff, reboot, restart_service: recorded; restart_service holds until
  `restart_gate` is set (tests make it slow).

Values the client passes by reference are read through it, never by pickle.
`serve()` starts it on loopback; `python -m tools.device_service` runs one.
"""
import argparse
import functools
import json
import logging
import pickle
import threading
from collections import OrderedDict

import rpyc
from tools.rpycserver import Server

LOADED_FORBIDDEN = threading.Event()


def forbidden_marker():
    """What the "forbidden" answer would run if a client loaded it."""
    LOADED_FORBIDDEN.set()


class _Forbidden:
    def __reduce__(self):
        return forbidden_marker, ()


FORBIDDEN_ANSWER = pickle.dumps(_Forbidden())


def local_array(value):
    """A local numpy copy of a client's array or sequence, read through its reference."""
    import numpy as np
    if hasattr(value, "tobytes"):
        return np.frombuffer(value.tobytes(), dtype=value.dtype.str).reshape(tuple(value.shape)).copy()
    return np.array([float(x) for x in value])


def local_entry(entry):
    """A jump-table entry read through the client's reference: a mapping becomes a dict."""
    return dict(entry.items()) if hasattr(entry, "items") else entry


def recorded(member):
    """Keeps every call as it arrived, (member, args, kwargs), in service.received."""
    @functools.wraps(member)
    def call(self, *args, **kwargs):
        self.received.append((member.__name__[len("exposed_"):], args, kwargs))
        return member(self, *args, **kwargs)
    return call


class DeviceService(rpyc.Service):
    """One device's state; pass the instance to serve() so every connection shares it."""

    def __init__(self):
        self.registers = {}
        self.waves = OrderedDict()
        self.received = []              # (member, args, kwargs) as they arrived, for tests
        self.jump_table = None          # OrderedDict of entry name -> entry, in the client's order
        self.jump_table_kind = None     # the class name of the mapping the client sent
        self.run_channels = ()
        self.adc = OrderedDict()        # name -> the pickle bytes as received
        self.answers = {}               # name -> raw bytes adcwrite answers instead
        self.dc = {}
        self.delays = {}
        self.progress = []              # fractions idelay("query") still answers
        self.controls = []
        self.restart_gate = threading.Event()
        self.restart_gate.set()
        self.restart_entered = threading.Event()

    # --- AWG -------------------------------------------------------------------
    @recorded
    def exposed_write(self, name, value, ch=1, **kwargs):
        if name in ("IIR", "IIR_FILTER_COE"):
            if not isinstance(value, str):
                raise TypeError("%s takes its coefficients as JSON text, got %s" % (name, type(value).__name__))
            value = json.loads(value)
        elif name == "Waveform":
            self.waves["ch%d" % ch] = value = local_array(value)
            return len(value)
        self.registers[name, ch] = value
        return True

    @recorded
    def exposed_read(self, name, ch=1):
        return self.registers.get((name, ch))

    @recorded
    def exposed_waveform(self, name, samples=None):
        if samples is None:
            return self.waves.get(name)
        self.waves[name] = local_array(samples)
        return len(self.waves[name])

    @property
    def exposed_waveforms(self):
        return self.waves

    @property
    def exposed_numpy(self):
        import numpy
        return numpy

    @recorded
    def exposed_run(self, *channels, jt_settings=None, **kwargs):
        self.run_channels = channels
        if jt_settings is not None:
            self.jump_table_kind = jt_settings.__class__.__name__
            self.jump_table = OrderedDict((key, local_entry(entry)) for key, entry in jt_settings.items())
            return len(self.jump_table)
        return 0

    @recorded
    def exposed_readback(self, ch=1):
        wave = self.waves.get("ch%d" % ch)
        return ("ch%d" % ch, 0 if wave is None else len(wave), self.delays.get(ch, 0))

    @recorded
    def exposed_idelay(self, name="query", value=None, ch=1):
        if name == "set":
            self.delays[ch] = value
            return value
        if name == "calibrate":
            self.progress = [0.25, 0.5, 0.75, 1.0]
            return None
        if name == "query":
            return self.progress.pop(0) if self.progress else dict(self.delays)
        raise ValueError("unknown idelay request %r" % (name,))

    # --- ADC -------------------------------------------------------------------
    @recorded
    def exposed_adcwrite(self, name, *values, **kwargs):
        if name in self.answers:
            return self.answers[name]
        if name == "forbidden":
            return FORBIDDEN_ANSWER
        if name == "acquire":
            import numpy as np
            points = int(kwargs.get("points", 8))
            return pickle.dumps(np.round(1000 * np.sin(np.linspace(0, 2 * np.pi, points, endpoint=False))))
        self.adc[name] = values
        return values[0] if values else None

    @recorded
    def exposed_adcread(self, name):
        return self.adc.get(name)

    @recorded
    def exposed_adcrun(self, mode, **kwargs):
        return mode

    # --- DC --------------------------------------------------------------------
    @recorded
    def exposed_dcwrite(self, name, value, ch=1):
        self.dc[name, ch] = value
        return value

    @recorded
    def exposed_dcread(self, name, ch=1):
        return self.dc.get((name, ch))

    # --- service controls ---------------------------------------------------------
    def exposed_poweroff(self):
        self.controls.append("poweroff")
        return "powering off"

    def exposed_reboot(self):
        self.controls.append("reboot")
        return "rebooting"

    def exposed_restart_service(self):
        self.controls.append("restart_service")
        self.restart_entered.set()
        self.restart_gate.wait()
        return "restarted"


def server_for(service, host="127.0.0.1", port=0):
    """A ThreadedServer of `service` (port 0: a free one, in server.port). Its
    public members are open to the client (numpy, waveforms)."""
    return Server(service, hostname=host, port=port, protocol_config={"allow_public_attrs": True},
                          auto_register=False, logger=logging.getLogger("device-service"))


def serve(service, host="127.0.0.1", port=0):
    """Serve `service` from a daemon thread, listening on return; server.close() ends it."""
    server = server_for(service, host, port)
    server._listen()  # listen here, so a client may connect at once; start() then only accepts
    threading.Thread(target=server.start, name="device-service", daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description="Run the device service on loopback.")
    parser.add_argument("--port", type=int, default=9904)
    server = server_for(DeviceService(), port=parser.parse_args().port)
    print("device service on 127.0.0.1:%d" % server.port, flush=True)
    server.start()


if __name__ == "__main__":
    main()
