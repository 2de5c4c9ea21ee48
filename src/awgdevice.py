"""AWG board driver.

Stand-in until the real driver exists; not part of the deliverables. It
holds only what the pass-through switch uses: `AWGDevice.handle`, the board
handle built from the board name and the options, with the driver's logger
added as `logger`.
"""
from src.infrastructure.devicebase import DeviceBase
from src.infrastructure.TeskLogHandlers import getLogger


class AWGDevice(object):
    def __init__(self, host, **kwargs):
        self.host = host
        self.logger = getLogger(name=host, log_level=kwargs.get("log_level", "ERROR"))[1]
        kwargs["logger"] = self.logger
        self.handle = DeviceBase(host, **kwargs)
