"""The README's example script, run as the README says, prints what the
package does: extracted from README.md, so that the two cannot drift apart."""
import os
import re
import subprocess
import sys

from tools import testnet

SECTION = "### Trying a script against the emulated boards"


def readme_script():
    with open(os.path.join(testnet.ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    assert SECTION in text, "README.md has no section %r" % SECTION
    section = re.split(r"^##+ ", text.split(SECTION, 1)[1], flags=re.M)[0]   # up to the next heading
    block = re.search(r"^```python\n(.*?)^```", section, re.S | re.M)
    assert block, "README.md's section %r has no Python block" % SECTION
    return block.group(1)


def test_the_script_against_the_emulated_boards(tmp_path):
    script = tmp_path / "my_script.py"
    script.write_text(readme_script(), encoding="utf-8")
    # as the README runs it, against the boards of this session's configuration ($TESK_BOARD_CONFIG)
    run = subprocess.run([sys.executable, str(script)], cwd=testnet.ROOT, env=dict(os.environ, PYTHONPATH="."),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()

    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines if line.startswith("|")]
    table = {row[0]: dict(zip(rows[0], row)) for row in rows[1:]}
    assert list(table) == ["CH1", "CH2", "CH3", "CH4"]
    played = table["CH1"]
    assert played["state"].endswith(", running") and played["passes"] == "endless"
    assert (played["amplitude"], played["samples per pass"], played["peak code"]) == ("0.8000", "64", "16383")
    assert all(table[ch]["state"] == "-" and table[ch]["SRAM bytes"] == "0" for ch in ("CH2", "CH3", "CH4"))

    channels = [re.fullmatch(r"channel (\d): output (on |off), mode \d+, ([+-]\d+\.\d{4}) V", line) for line in lines
                if line.startswith("channel ")]
    assert all(channels), lines
    assert [m.groups() for m in channels] == [
        (str(ch), "on " if ch == 3 else "off", "+1.5000" if ch == 3 else "+0.0000") for ch in range(1, 9)]
