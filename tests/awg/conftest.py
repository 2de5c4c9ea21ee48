"""Fixtures of the AWG packet tests."""
import pytest


def _layout(length, fields):
    out = bytearray(length)
    for offset, value in fields.items():
        data = bytes([value]) if isinstance(value, int) else bytes(value)
        out[offset:offset + len(data)] = data
    return bytes(out)


@pytest.fixture
def layout():
    """layout(length, {offset: byte | bytes | [bytes]}): the packet expected on the wire, zero elsewhere."""
    return _layout
