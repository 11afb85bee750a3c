"""examples/run.sh on its first run: what it says while it sets up and builds, on a copy of
the example, with stand-ins for the interpreter and the tools (nothing is installed)."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

# Each records its arguments and succeeds, but for the venv's python, which is not ready yet
# (its import check fails: run.sh installs the package, then starts the service through it),
# apt-get, which must never run, and id, which says "not root" so that no installation can
# start even if run.sh found something missing.
STAND_IN = """#!/usr/bin/env bash
echo "$(basename "$0") $*" >> "{log}"
{body}
"""
BODIES = {"python": '[ "$1" = -c ] && exit 1\nexit 0', "apt-get": "exit 1", "id": "echo 1000",
          "nproc": "echo 4", "python3.11": "exit 0", "c++": "exit 0", "cmake": "exit 0", "ninja": "exit 0"}


def test_first_run_says_it_builds_and_how_long_and_lets_pip_show_its_steps(tmp_path):
    examples = tmp_path / "checkout" / "examples"
    examples.mkdir(parents=True)
    shutil.copy(REPO / "examples" / "run.sh", examples / "run.sh")
    log = tmp_path / "calls.log"
    tools, venv = tmp_path / "tools", tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    tools.mkdir()
    for name, body in BODIES.items():
        path = venv / "bin" / name if name == "python" else tools / name
        path.write_text(STAND_IN.format(log=log, body=body))
        path.chmod(0o755)
    env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ['PATH']}", VARNOLT_VENV=str(venv),
               VARNOLT_ROOT=str(tmp_path))
    env.pop("VARNOLT_PYTHON", None)
    result = subprocess.run([str(examples / "run.sh")], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    said = result.stderr.splitlines()
    assert said[0] == "examples/run.sh: updating pip"
    assert said[1] == (f"examples/run.sh: installing varnolt_core[example] into {venv} and building its native "
                       "modules: about 2 min on 4 cores, once (pip shows its steps)")
    assert said[2].startswith("examples/run.sh: installed in ") and said[2].endswith(" s; starting the service")
    calls = [line.split(" ", 1) for line in log.read_text().splitlines()]
    assert not [call for call in calls if call[0] == "apt-get"]
    installs = [args for tool, args in calls if tool == "python" and args.startswith("-m pip install ")]
    # the package install is not quiet: pip's own lines show the download and build steps
    assert installs == ["-m pip install --quiet --upgrade pip", f"-m pip install {tmp_path / 'checkout'}[example]"]
    assert calls[-1] == ["python", f"{examples / 'start.py'}"]
