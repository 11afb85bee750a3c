#!/usr/bin/env bash
# Starts the example service (examples/start.py): SQLite, development mode, on
# http://127.0.0.1:8000 (webapp.host / webapp.port in config/base.yaml).
#
# The first run on a fresh machine creates <repo>/.venv with Python 3.11 and installs the
# package with its "example" extra (uvicorn), building the native modules (a minute or a
# few, by the number of cores; the script says so and pip shows its steps). That needs a
# C++20 compiler, CMake and Ninja; on Debian, run as root, missing ones (and python3.11
# with venv) are installed with apt-get. Later runs start at once.
#
#   VARNOLT_VENV     virtual environment to use or create (default <repo>/.venv)
#   VARNOLT_PYTHON   an interpreter that already has the package and uvicorn (no set-up)
#   VARNOLT_ROOT     project root: configuration, SQLite files, storage (default: examples/)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")

ready() { "$1" -c 'import importlib.util as u, sys
sys.exit(0 if u.find_spec("varnolt_core.app.service_host") and u.find_spec("uvicorn") else 1)' 2>/dev/null; }

say() { echo "examples/run.sh: $*" >&2; }

apt_install() {
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "examples/run.sh: please install: $*" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

if [ -n "${VARNOLT_PYTHON:-}" ]; then
  PY=$VARNOLT_PYTHON
else
  VENV=${VARNOLT_VENV:-$REPO/.venv}
  PY=$VENV/bin/python
  if ! { [ -x "$PY" ] && ready "$PY"; }; then
    missing=()
    command -v python3.11 >/dev/null || missing+=(python3.11)
    python3.11 -c 'import ensurepip, venv' 2>/dev/null || missing+=(python3.11-venv)
    command -v c++ >/dev/null || missing+=(g++)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    [ ${#missing[@]} = 0 ] || apt_install "${missing[@]}"
    started=$SECONDS
    if [ ! -x "$PY" ]; then
      say "creating $VENV"
      python3.11 -m venv "$VENV"
    fi
    say "updating pip"
    "$PY" -m pip install --quiet --upgrade pip
    # about 300 s of compiler time in all, spread over the cores, and some 30 s of pip
    cores=$(nproc 2>/dev/null || echo 1)
    say "installing varnolt_core[example] into $VENV and building its native modules:" \
        "about $(( (300 / cores + 60) / 60 )) min on $cores cores, once (pip shows its steps)"
    "$PY" -m pip install "$REPO[example]"
    say "installed in $(( SECONDS - started )) s; starting the service"
  fi
fi

export VARNOLT_ROOT=${VARNOLT_ROOT:-$HERE}
cd "$VARNOLT_ROOT"
exec "$PY" "$HERE/start.py"
