"""The set-up's install of Debian packages (scripts/apt-install) waits for a
lock of apt's that another apt-get holds, as the set-up of another checkout
does on a fresh machine, rather than failing at once.

apt-get runs here on a state of its own: no package sources, so no network,
and its own package lists, caches and locks, beside a copy of the machine's
dpkg status, so that what it installs is already installed. Where the lock
is held to the end, or held in another language, an apt-get of the test's
own first on PATH stands in for it."""
import fcntl
import os
import shutil
import stat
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


FAKE_APT_GET = """#!/usr/bin/env bash
# held by another apt-get for the first {held} calls; in the language gettext picks, as apt's messages are
echo "$*" >> "{calls}"
[ "$(wc -l < "{calls}")" -gt {held} ] && exit 0
locale=${{LC_ALL:-${{LC_MESSAGES:-${{LANG:-C}}}}}}
case "$locale" in C|POSIX) language=en ;; *) language=${{LANGUAGE:-$locale}} ;; esac
case "$language" in
  de*) echo "E: Sperre /var/lib/dpkg/lock-frontend konnte nicht erlangt werden. Sie wird von Prozess 123 (apt-get) gehalten." >&2 ;;
  *) echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 123 (apt-get)" >&2 ;;
esac
exit 100
"""
LOCK_MESSAGE = "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 123 (apt-get)"
LOCALES = ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")


def apt_install(tmp_path, held, wait=600, **caller_locale):
    """scripts/apt-install dpkg against an apt-get whose lock is held for its first `held` calls:
    (the run, apt-get's calls)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    calls.touch()
    for name, text in (("apt-get", FAKE_APT_GET.format(held=held, calls=calls)),
                       ("sudo", '#!/bin/sh\nexec "$@"\n')):   # without root: the stand-in all the same
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(stat.S_IRWXU)
    env = {k: v for k, v in os.environ.items() if k not in LOCALES}
    env.update(caller_locale, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), APT_INSTALL_WAIT=str(wait))
    run = subprocess.run([os.path.join(testnet.ROOT, "scripts", "apt-install"), "dpkg"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
    return run, calls.read_text().splitlines()


@pytest.mark.parametrize("caller_locale", [
    {},
    {"LANGUAGE": "de", "LANG": "C.UTF-8"},   # as many a container is set up: C.UTF-8 is not C to gettext
    {"LC_ALL": "de_DE.UTF-8"},
], ids=["unset", "LANGUAGE=de", "LC_ALL=de"])
def test_a_held_lock_is_tried_again_until_free_whatever_the_callers_language(tmp_path, caller_locale):
    run, calls = apt_install(tmp_path, held=1, **caller_locale)
    assert run.returncode == 0, run.stdout
    assert "trying again" in run.stdout
    assert [c.split(" ", 2)[2] for c in calls] == ["update", "update", "install -y --no-install-recommends dpkg"]


def test_a_lock_still_held_after_the_wait_fails_as_apt_get_does(tmp_path):
    run, calls = apt_install(tmp_path, held=1000, wait=2)
    assert run.returncode == 100, run.stdout
    assert run.stdout.splitlines()[-1] == LOCK_MESSAGE
    assert len(calls) >= 2 and all(c.endswith(" update") for c in calls)   # it waited, then gave up on update
