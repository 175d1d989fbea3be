#!/usr/bin/env bash
# Prepares a fresh machine: the Debian packages the build and the tests use, the
# .venv with the PyPI packages, and halvane itself built and installed into it.
# Safe to run again. Arguments name Debian packages a caller can do without (the
# demo's voice): they come with the same single `apt-get update`, and when they
# cannot be had the caller falls back.
#
#   scripts/setup.sh [OPTIONAL_PACKAGE...]
set -euo pipefail
cd "$(dirname "$0")/.."

# The build (cmake, a C++20 g++, make, Python 3.11's venv and headers,
# pkg-config) and what the code and its tests link or run.
apt_pkgs=(cmake g++ make python3.11-venv python3.11-dev pkg-config
          libgtest-dev ffmpeg nlohmann-json3-dev libssl-dev libzip-dev)
missing=() optional=()
for p in "${apt_pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || optional+=("$p"); done
if ((${#missing[@]} + ${#optional[@]})); then
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
  [ "$(id -u)" -ne 0 ] && apt=(sudo "${apt[@]}")
  echo "setup: installing" "${missing[@]}" "${optional[@]}"
  "${apt[@]}" update -qq
  if ((${#missing[@]})); then
    "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if ((${#optional[@]})); then  # apt's own error shows; the caller says what it does without
    "${apt[@]}" install -y -qq --no-install-recommends "${optional[@]}" >/dev/null || true
  fi
fi

if [ ! -x .venv/bin/python ]; then
  py=$(command -v python3.11 || command -v python3)
  "$py" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "nanobind>=3.1,<3.2" numpy ai-edge-litert \
  pytest flatbuffers "av<19"
.venv/bin/python -m pip install -q --no-build-isolation .

# _aio_probes, the module of C++ coroutines that the bridge's tests and
# benchmark drive: built into build/aio-probes (tests/avatar/conftest.py puts
# it on the path), never installed with halvane.
cmake -S . -B build/aio-probes -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/aio-probes --target _aio_probes -j"$(nproc)" >/dev/null
