"""Integer to byte-field converters.

Stand-in for the lab's transcoding module; not part of the deliverables.
"""


def uto2bBE(value):
    """Unsigned value as 2 bytes, big-endian (OverflowError outside 0..65535)."""
    return int(value).to_bytes(2, "big", signed=False)


def ito3bLE(value):
    """Integer as 3 bytes, little-endian: 0..0xFFFFFF, or a negative value in two's complement down to -0x800000."""
    value = int(value)
    if value < 0:
        return value.to_bytes(3, "little", signed=True)
    return value.to_bytes(3, "little", signed=False)
