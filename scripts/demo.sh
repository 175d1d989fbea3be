#!/usr/bin/env bash
# Sets everything up, then renders the demo avatar speaking: out/demo.mp4 (offline) and
# out/live-demo.mp4 (a live session).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh espeak-ng  # a real voice for the demo
command -v espeak-ng >/dev/null 2>&1 || echo "demo: no espeak-ng, so the avatar speaks with a synthetic voice"
.venv/bin/python examples/render_demo.py "${1:-out}"
# The same avatar live: a voice agent's session with one barge-in, out/live-demo.mp4.
.venv/bin/python examples/live_demo.py "${1:-out}"
