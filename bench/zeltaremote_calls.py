"""The remote client's own cost per call: src.zeltaremote against the plain
Python class a lab would write for it (same forwarding, JSON, ordered copy,
progress text, pickling and allow-list unpickler), in one run.

The adcwrite rows load the same answers: our client decodes them itself and
checks every dtype, shape and length against the answer's bytes; the plain
class hands them to pickle's C Unpickler with an allow-list (find_class), as
a user would write it. The rows without a setting time the loading alone
(plus the call), for a 64-sample float64 array pickled at protocols 4 and 5.

Both clients first call a local root object, so the figures are the clients'
own work; then both drive the device service over RPyC on loopback, where the
round trip dominates (run is left out there: its time is the service reading
the description through the client's references, a round trip per item),
with adcwrite("acquire", points=N) besides at 64, 65,536 and 262,144 points:
the service answers a float64 array of N samples at pickle's default
protocol (512 KiB and 2 MiB for the larger two). The service runs in
threads of this process, all on one CPU there. The two clients take turns
round after round (bench/rounds.py), so a machine that slows for a while
slows both. Prints, per operation, the best time per call of each and their
ratio (C++ / Python; below 1 the C++ client is faster). Run from the
repository root:

    .venv/bin/python bench/zeltaremote_calls.py
"""
import io
import json
import os
import pickle
import sys
from collections import OrderedDict

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import src.rpyc6 as rpyc6  # noqa: E402
import src.zeltaremote as zeltaremote  # noqa: E402
from bench.rounds import interleaved  # noqa: E402
from tools.device_service import DeviceService, serve  # noqa: E402

ALLOWED = {("builtins", n) for n in ("bool", "int", "float", "complex", "str", "bytes", "bytearray", "tuple", "list",
                                     "dict", "set", "frozenset", "range", "slice")}
ALLOWED |= {("collections", "OrderedDict"), ("numpy", "ndarray"), ("numpy", "dtype")}
ALLOWED |= {(m, n) for m in ("numpy.core.multiarray", "numpy._core.multiarray") for n in ("_reconstruct", "scalar")}
ALLOWED |= {(m, "_frombuffer") for m in ("numpy.core.numeric", "numpy._core.numeric")}


class Unpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) not in ALLOWED:
            raise pickle.UnpicklingError("global '%s.%s' is forbidden" % (module, name))
        return super().find_class(module, name)


class PyRemote(object):
    def __init__(self, host: str, port: int = 9904):
        if type(host) is not str or type(port) is not int:
            raise TypeError("host and port")
        self.host, self.port = host, port
        self.connect()

    def connect(self):
        self.conn = zeltaremote.rpyc_connect(host=self.host, port=self.port, config={
            "allow_public_attrs": True, "allow_pickle": True, "sync_request_timeout": 600}).root

    def readback(self, *args, **kwargs):
        return self.conn.readback(*args, **kwargs)

    def idelay(self, *args, **kwargs):
        ret = self.conn.idelay(*args, **kwargs)
        if kwargs.get("name") != "query" and "query" not in args or isinstance(ret, dict):
            return ret
        return "{: .0f}% [".format(ret * 100) + "=" * int(ret * 50) + ">" + "_" * int((1 - ret) * 50) + "]"

    def write(self, name: str, value, **kwargs):
        if type(name) is not str:
            raise TypeError("name")
        if name in ("IIR_FILTER_COE", "IIR"):
            value = json.dumps(value)
        return self.conn.write(name, value, **kwargs)

    def run(self, *args, **kwargs):
        if kwargs.get("jt_settings") is not None:
            kwargs["jt_settings"] = OrderedDict(kwargs["jt_settings"])
        return self.conn.run(*args, **kwargs)

    def adcwrite(self, name: str, *args, **kwargs):
        if type(name) is not str:
            raise TypeError("name")
        data = self.conn.adcwrite(name, *[pickle.dumps(a) for a in args], **kwargs)
        return None if data is None else Unpickler(io.BytesIO(data)).load()


class LocalRoot:
    """Answers at once, as a service would: a fraction for idelay, a pickled array for adcwrite
    (at the protocol its name gives, the default one otherwise)."""
    records = {name: pickle.dumps(np.arange(64.0), protocol) for name, protocol in
               [("acquire", pickle.DEFAULT_PROTOCOL), ("protocol 4", 4), ("protocol 5", 5)]}

    def readback(self, *args, **kwargs):
        return 1

    def idelay(self, *args, **kwargs):
        return 0.375

    def write(self, name, value, **kwargs):
        return True

    def run(self, *args, **kwargs):
        return len(kwargs["jt_settings"])

    def adcwrite(self, name, *values, **kwargs):
        return self.records[name]


class LocalConnection:
    root = LocalRoot()


JT = {"w%d" % i: {"wave": "sine", "cycles": 1} for i in range(8)}
OPERATIONS = [
    ("readback(ch=1)", lambda r: r.readback(ch=1)),
    ("idelay('query')", lambda r: r.idelay("query")),
    ("write('IIR', 8 coefficients)", lambda r: r.write("IIR", [0.5] * 8, ch=1)),
    ("run(jt_settings=8 entries)", lambda r: r.run(0, jt_settings=JT)),
    ("adcwrite(setting) -> 64-sample array", lambda r: r.adcwrite("acquire", {"repeats": 100}, points=64)),
    ("adcwrite() -> 64 float64, protocol 4", lambda r: r.adcwrite("protocol 4")),
    ("adcwrite() -> 64 float64, protocol 5", lambda r: r.adcwrite("protocol 5")),
]


# over RPyC only: the service's answer to N points, and calls a round at that size
ACQUIRE = [("adcwrite(points=%d) -> float64" % n, lambda r, n=n: r.adcwrite("acquire", points=n), loops)
           for n, loops in ((64, 40), (65536, 30), (262144, 12))]
ROUNDS = 9


def compare(title, make, n, operations=OPERATIONS):
    """Each operation n calls a round (or the count it carries), the clients in turn."""
    print(title)
    print("  %-38s %12s %12s %7s" % ("operation", "C++ us/call", "Py us/call", "ratio"))
    cpp, py = make(zeltaremote.RemoteDriver), make(PyRemote)
    for label, call, *count in operations:
        loops = count[0] if count else n
        tc, tp = interleaved([lambda: call(cpp), lambda: call(py)], ROUNDS, 0, [loops, loops])
        print("  %-38s %12.2f %12.2f %7.2f" % (label, tc * 1e6, tp * 1e6, tc / tp))


def main():
    zeltaremote.rpyc_connect = lambda **kwargs: LocalConnection()
    compare("Client work alone (local root):", lambda cls: cls("local"), 20000)
    service = DeviceService()
    service.progress = [0.375] * 10000  # a fraction for every query call of the rounds
    service.answers.update({name: LocalRoot.records[name] for name in ("protocol 4", "protocol 5")})
    # The service's threads on the client's CPU: else a connection's round trip
    # takes one of two times, twice apart, by where its server thread landed.
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(cpus)})
    server = serve(service)
    zeltaremote.rpyc_connect = rpyc6.connect
    try:
        compare("Over RPyC on loopback (device service):", lambda cls: cls("127.0.0.1", server.port), 40,
                [op for op in OPERATIONS if not op[0].startswith("run")] + ACQUIRE)
    finally:
        server.close()
        os.sched_setaffinity(0, cpus)


if __name__ == "__main__":
    main()
