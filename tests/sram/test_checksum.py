"""checksum: MD5 of a file's whole content."""
import hashlib
import os

import pytest

from src.sram.checksum import checksum


@pytest.mark.parametrize("content", [b"", b"\x00", bytes(range(256)) * 1000, b"line\r\nend\n"],
                         ids=["empty", "one-byte", "256k", "line-ends"])
def test_matches_hashlib(tmp_path, content):
    path = tmp_path / "f.bin"
    path.write_bytes(content)
    digest = checksum(str(path))
    assert digest == hashlib.md5(content).hexdigest()
    assert len(digest) == 32 and set(digest) <= set("0123456789abcdef")


def test_empty_file_and_path_forms(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    for name in [str(path), path, os.fsencode(str(path))]:
        assert checksum(filename=name) == "d41d8cd98f00b204e9800998ecf8427e"


def test_same_bytes_same_digest(tmp_path):
    (tmp_path / "a").write_bytes(b"same")
    (tmp_path / "b").write_bytes(b"same")
    assert checksum(str(tmp_path / "a")) == checksum(str(tmp_path / "b"))


def test_file_errors_propagate(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(FileNotFoundError) as e:
        checksum(str(missing))
    assert e.value.filename == str(missing)
    with pytest.raises(IsADirectoryError):
        checksum(str(tmp_path))


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), ((), {"name": "a"})])
def test_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        checksum(*args, **kwargs)
