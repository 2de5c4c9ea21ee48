"""The set-up's install of Debian packages (scripts/apt-install) waits for a
lock of apt's that another apt-get holds, as the set-up of another checkout
does on a fresh machine, rather than failing at once.

apt-get runs here on a state of its own: no package sources, so no network,
and its own package lists, caches and locks, beside a copy of the machine's
dpkg status, so that what it installs is already installed."""
import fcntl
import os
import shutil
import subprocess

import pytest

from tools import testnet

APT_CONF = """\
Dir::State "{d}/state/";
Dir::State::status "{d}/dpkg/status";
Dir::Cache "{d}/cache/";
Dir::Log "{d}/log/";
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "{d}/none/";
Dir::Etc::parts "{d}/none/";
"""


@pytest.fixture
def private_apt(tmp_path):
    """(its directory, the environment that makes apt-get use it)."""
    if shutil.which("apt-get") is None or not os.path.exists("/var/lib/dpkg/status"):
        pytest.skip("no apt-get and dpkg: not a Debian system")
    if os.geteuid() != 0:
        pytest.skip("needs root: the set-up runs apt-get as root, and without root it would ask for sudo")
    for d in ("state/lists/partial", "cache/archives/partial", "dpkg", "log", "none"):
        (tmp_path / d).mkdir(parents=True)
    shutil.copy("/var/lib/dpkg/status", tmp_path / "dpkg" / "status")
    (tmp_path / "apt.conf").write_text(APT_CONF.format(d=tmp_path))
    env = dict(os.environ, APT_CONFIG=str(tmp_path / "apt.conf"))
    env.pop("LD_PRELOAD", None)   # apt-get is not ours to run under the sanitizers
    return tmp_path, env


@pytest.mark.parametrize("lock", ["state/lists/lock", "dpkg/lock-frontend", "cache/archives/lock"])
def test_a_lock_another_apt_get_holds_is_waited_for(private_apt, lock):
    # the lock of the package lists (update), dpkg's and the download directory's (install)
    directory, env = private_apt
    path = str(directory / lock)
    with open(path, "a") as held:
        fcntl.lockf(held, fcntl.LOCK_EX)   # as apt-get holds it
        run = subprocess.Popen([os.path.join(testnet.ROOT, "scripts", "apt-install"), "dpkg"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        said = []
        for line in run.stdout:   # until it has met the lock, or has ended
            said.append(line)
            if path in line:
                break
    said.append(run.communicate(timeout=300)[0])
    assert run.returncode == 0, "".join(said)
    assert "dpkg is already the newest version" in said[-1]
