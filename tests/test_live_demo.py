"""The live demo's barge-in cuts a reply that is heard, and so seen: each frame carries its own sound."""

import subprocess
import sys
from pathlib import Path

import av
import numpy as np


def test_the_live_demo_cuts_a_reply_that_is_speaking(tmp_path):
    run = subprocess.run([sys.executable, "examples/live_demo.py", str(tmp_path)], capture_output=True,
                         text=True, timeout=300, cwd=Path(__file__).resolve().parents[1])
    assert run.returncode == 0, run.stderr
    with av.open(str(tmp_path / "live-demo.mp4")) as f:
        sound = np.abs(np.concatenate([fr.to_ndarray().reshape(-1) for fr in f.decode(audio=0)]))
    loud = np.flatnonzero(sound[:sound.size // 800 * 800].reshape(-1, 800).mean(axis=1) > 0.01)  # 50 ms blocks
    cut = np.argmax(np.diff(loud))  # the quiet between the cut reply and the whole one after it
    first, second = loud[cut] - loud[0], loud[-1] - loud[cut + 1]
    assert loud[cut + 1] - loud[cut] >= 20 and 10 <= first < 0.8 * second, loud
