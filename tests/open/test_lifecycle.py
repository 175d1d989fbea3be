"""The process's own life meeting one render of an avatar at a time, for every
engine kind: a fork while another thread renders, the exit, a Ctrl-C inside an
owed interrupt, a close while a render decodes, a render inside a render,
audio in pieces of any byte count, and each render judged by its own audio."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import halvane
from halvane.__main__ import _write
from halvane._errors import Failed

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from support.avatars import ENGINE_KINDS, avatar_of, pcm  # noqa: E402

SUPERSEDED = "a later render of this avatar started before this one ended"

# Run in a child process with `av`, an avatar of the kind, and `clip`, 2 s of
# speech; each prints what the user would see. `pieces(then)` is audio that
# runs `then` while the render draws it, which holds the avatar's turn.
PROLOGUE = """import atexit, gc, os, sys, threading, time
import halvane
AT_EXIT = []  # run after the package's exit hooks, as by a handler registered before the first open
atexit.register(lambda: [f() for f in AT_EXIT])
import halvane._open as offline
clip, av = open(sys.argv[2], 'rb').read(), halvane.open(sys.argv[1])
def pieces(then):
    yield clip[:6400]
    then()
    yield clip[6400:]
def ended_by(call):
    try:
        return call() and "returned"
    except BaseException as e:
        return type(e).__name__
rendered = []  # how a daemon render of `clip` ended, printed once it is joined: a print of its own could be cut
renderer = threading.Thread(target=lambda: rendered.append(ended_by(lambda: list(av.render(clip)))), daemon=True)
"""
FORK = """
alone, inside, forked = len(list(av.render(clip))), threading.Event(), threading.Event()
threading.Thread(target=lambda: list(av.render(pieces(lambda: (inside.set(), forked.wait())))), daemon=True).start()
inside.wait()
if {waiting}:
    threading.Thread(target=lambda: list(av.render(clip)), daemon=True).start()
    time.sleep(0.3)
r, w = os.pipe()
pid, t0 = os.fork(), time.monotonic()
if pid == 0:
    print(len(list(av.render(clip))) == alone, flush=True)
    os.write(w, b"%f" % time.monotonic())
    sys.exit(0)
os.close(w)
while not os.waitpid(pid, os.WNOHANG)[0]:
    if time.monotonic() - t0 > 30:
        os.kill(pid, 9)
    time.sleep(0.02)
exiting = time.monotonic() - float(os.read(r, 64) or "nan")
print("exited at once" if exiting < 2.5 else "exited after %.1f s" % exiting)
forked.set()
"""
# A daemon thread inside open() is held before or after its step {step} until the exit begins.
OPENING = """
go, inside, ended, step = threading.Event(), threading.Event(), [], offline.{step}
hold = lambda r: (inside.set(), go.wait(), r)[2]
offline.{step} = lambda *a: {held}
opener = threading.Thread(target=lambda: ended.append(ended_by(lambda: offline.open(sys.argv[1]))), daemon=True)
opener.start(), inside.wait(), atexit.register(go.set), AT_EXIT.append(lambda: (opener.join(10), print(*ended)))
"""
# A daemon thread's open() is in a wait that may outlast the exit's, which {patch} makes long and tells of.
IN_WAIT = """
inside, ended = threading.Event(), []
{patch}
opener = threading.Thread(target=lambda: ended.append(ended_by(lambda: offline.open({avatar}))), daemon=True)
opener.start(), inside.wait(), AT_EXIT.append(lambda: (opener.join(10), print(*ended{also})))
"""
NEVER_READY = """from halvane._zephan2 import client
client.host_command = lambda: (inside.set(), [sys.executable, "-c", "import sys; sys.stdin.buffer.read()"])[1]"""
# The avatar's manifest and a 1 GiB member of holes: quick to write, long to unpack.
LONG_UNPACK = """import glob, struct, halvane._offline as unpacker
big, unfold, manifest = 1 << 30, unpacker.unfold_imx, unpacker.member_bytes(sys.argv[1], "manifest.json")
unpacker.unfold_imx = lambda src, dst: (inside.set(), unfold(src, dst))[1]
with open(sys.argv[1] + ".imx", "wb") as f:  # its table is 64 bytes
    f.write(struct.pack("<4s3H13s2QH7s2Q", b"IMX", 0, 2, 13, b"manifest.json", 64, len(manifest), 7, b"pad.bin",
                        64 + len(manifest), big) + manifest)
    f.truncate(64 + len(manifest) + big)
whole = lambda: any(os.path.getsize(p) == big for p in glob.glob(os.environ["HALVANE_CACHE_DIR"] + "/*/*/pad.bin"))"""
# A daemon render stuck in its own audio holds the avatar's turn.
STUCK = """stuck = threading.Event()
threading.Thread(target=lambda: list(av.render(pieces(lambda: (stuck.set(), threading.Event().wait())))),
                 daemon=True).start()
stuck.wait()
"""
CHILD = {
    # Whatever a thread of the parent held (the turn, a wait, its steps) is free in a forked child.
    "fork in an engine call": (FORK.format(waiting=False), "True\nexited at once"),
    "fork waiting for the turn": (FORK.format(waiting=True), "True\nexited at once"),
    # The interrupt owed by a render reclaimed while the outer one holds the turn, hit by a Ctrl-C.
    "ctrl-c in an owed interrupt": ("""
class CtrlC:
    def __init__(self, engine): self.engine = engine
    def __getattr__(self, name): return getattr(self.engine, name)
    def interrupt(self): self.engine.interrupt(); raise KeyboardInterrupt
av._engine = CtrlC(av._engine)
def reclaimed(): g = av.render(clip); next(g)
try:
    list(av.render(pieces(reclaimed)))
except KeyboardInterrupt:
    print("KeyboardInterrupt")
""", "KeyboardInterrupt"),
    # An exit handler registered before the first render runs after the exit hook and still renders.
    "a later exit handler": ("AT_EXIT.append(lambda: print(len(list(av.render(clip))) > 0))", "True"),
    # Exit waits once (5 s) for a render that does not end, on any engine.
    "one exit wait": ("""
AT_EXIT.append(lambda: print(time.monotonic() - t0 < 8))
threading.Thread(target=lambda: list(av.render(pieces(threading.Event().wait))), daemon=True).start()
time.sleep(0.5)
t0 = time.monotonic()
""", "True"),
    # Exit while a daemon thread is inside open(), before its engine id or with its engine built: SystemExit.
    "exit inside open(), before its engine id": (OPENING.format(step="_engine_of", held="step(*hold(a))"),
                                                 "SystemExit"),
    "exit inside open(), its engine built": (OPENING.format(step="_open_engine", held="hold(step(*a))"), "SystemExit"),
    # Exit while a daemon thread's open() waits for a zephan-2 host's READY, or unpacks a large avatar.
    "exit while open() waits for the host's READY": (IN_WAIT.format(patch=NEVER_READY, avatar="sys.argv[1]",
                                                                    also=""), "SystemExit"),
    "exit while open() unpacks the avatar": (IN_WAIT.format(patch=LONG_UNPACK, avatar="sys.argv[1] + '.imx'",
                                                            also=", whole()"), "SystemExit False"),
    # Exit while a daemon render waits for a frame of a zephan-2 host that stalled: SystemExit, the host not waited for.
    "exit while a render waits for a frame": ("""
import signal
from halvane._zephan2 import engine
inside, take, host = threading.Event(), engine._Records.take, av._engine._stream.host.pid
stall = lambda: (os.kill(host, signal.SIGSTOP), inside.set())  # at the first wait for a frame
engine._Records.take = lambda self, block, *a: (block and not self._items and stall(), take(self, block, *a))[1]
renderer.start(), inside.wait()
AT_EXIT.append(lambda: (renderer.join(10), print(*rendered, time.monotonic() - t0 < 5), os.kill(host, signal.SIGCONT)))
t0 = time.monotonic()
""", "SystemExit True"),
    # Exit while a second daemon render waits for the turn the stuck one holds: it ends with SystemExit at once.
    "exit while waiting for the turn": (STUCK + """
waiting, whole_clip = threading.Event(), offline._whole_clip
offline._whole_clip = lambda audio: (waiting.set(), whole_clip(audio))[1]
renderer.start(), waiting.wait()
AT_EXIT.append(lambda: (renderer.join(10), print(*rendered, time.monotonic() - t0 < 8)))
t0 = time.monotonic()
""", "SystemExit True"),
    # An exit handler registered after the import, whose render waits for that turn, gives up with the exit's wait.
    "an exit handler waiting for the turn": (STUCK + """
atexit.register(lambda: print(ended_by(lambda: list(av.render(clip))), time.monotonic() - t0 < 8))
t0 = time.monotonic()
""", "SystemExit True"),
    # Audio that renders the same avatar while it is drawn, before any of it and later on: that inner render
    # runs, the outer stops early and feeds the engine nothing more, so the next render is a lone one's.
    "a render inside a render": ("""
alone, lone, inner = [f.tobytes() for f in av.render(clip[:16000])], [f.tobytes() for f in av.render(clip)], []
for at in (0, 6400, 32000):
    def nested():
        yield clip[:at]
        inner.append([f.tobytes() for f in av.render(clip[:16000])])
        yield clip[at:]
    try:
        list(av.render(nested()))
    except halvane._errors.Failed as e:
        print(inner.pop() == alone, "a later render of this avatar started" in e.detail,
              [f.tobytes() for f in av.render(clip)] == lone)
""", "True True True\n" * 2 + "True True True"),
    # Closed while the render decodes its audio: it never reaches the engine, which starts no host.
    "close while decoding": ("""
decoding, closed, whole_clip, ended = threading.Event(), threading.Event(), offline._whole_clip, []
offline._whole_clip = lambda audio: (decoding.set(), closed.wait(), whole_clip(audio))[2]
def render():
    try:
        list(av.render(clip))
    except halvane._errors.AvatarError as e:
        ended.append(str(e).startswith("that render stopped early") and e.detail.endswith("the avatar was closed"))
t = threading.Thread(target=render)
t.start(), decoding.wait(), av._release(), closed.set(), t.join()
del av
gc.collect()
print(ended, os.popen(f"pgrep -P {os.getpid()} -f render-strea[m]").read() == "")
""", "[True] True"),
}


# The cases of the kinds that have that wait; the others on every kind.
ONLY = {"exit while open() waits for the host's READY": ["zephan2"],
        "exit while a render waits for a frame": ["zephan2"],
        "exit while open() unpacks the avatar": ["ostrel2-light", "ostrel2-golden", "ostrel2-unified"]}


@pytest.mark.parametrize("engine_id, case", [(k, c) for c in CHILD for k in ONLY.get(c, ENGINE_KINDS)])
def test_the_process_life_meets_the_render_machinery(tmp_path, engine_id, case):
    script, prints = CHILD[case]
    clip = tmp_path / "clip.pcm"
    clip.write_bytes(pcm(2, seed=1))
    r = subprocess.run([sys.executable, "-c", PROLOGUE + script, avatar_of(engine_id, tmp_path), str(clip)],
                       capture_output=True, text=True, timeout=120,
                       env={**os.environ, "HALVANE_CACHE_DIR": str(tmp_path / "cache")})
    assert (r.returncode, r.stdout.strip(), r.stderr) == (0, prints, "")


def pictures(frames):
    return [f.tobytes() for f in frames]


def clip_after(silence, seconds=2, seed=1):
    return bytes(int(16000 * silence) * 2) + pcm(seconds, seed)


SESSION_KINDS = ["ostrel2-light", "ostrel2-golden"]
# (kind, seconds of silence before the earlier clip's speech, the frames it
# hands out (short: one fewer than its audio implies), silence before the
# later clip's speech, whether the earlier then ends "stopped early")
OWN_AUDIO = [(k, 0, "all", 0, False) for k in ENGINE_KINDS] + [(k, 0, "short", 0, True) for k in ENGINE_KINDS] + \
            [(k, 0, 5, 3, True) for k in SESSION_KINDS] + [(k, 1, "all", 0, False) for k in SESSION_KINDS]


@pytest.mark.parametrize("engine_id, earlier_silence, handed, later_silence, stops", OWN_AUDIO)
def test_a_stale_render_is_judged_by_its_own_audio(tmp_path, engine_id, earlier_silence, handed, later_silence,
                                                    stops):
    earlier = clip_after(earlier_silence)
    with halvane.open(avatar_of(engine_id, tmp_path)) as av:
        n = len(list(av.render(earlier)))
        g = av.render(earlier)
        next(g)
        if handed == "short":
            n = halvane._open._expected_frames(earlier, g._frames_per_second) - g._leading_frames - 1
        for _ in range(1, n if handed in ("all", "short") else handed):
            next(g)
        assert list(av.render(clip_after(later_silence, seed=2)))
        if stops:
            with pytest.raises(Failed, match="stopped early") as stopped:
                next(g)
            assert SUPERSEDED in stopped.value.detail
        else:
            assert list(g) == []


@pytest.mark.parametrize("engine_id", ENGINE_KINDS)
def test_an_mp4_whose_render_went_stale_one_frame_short_is_not_written(tmp_path, engine_id):
    clip, out = pcm(2, seed=1), tmp_path / "out.mp4"
    with halvane.open(avatar_of(engine_id, tmp_path)) as av:
        g = av.render(clip)
        next(g)
        n = halvane._open._expected_frames(clip, g._frames_per_second)
        g.close()
        handed = []

        def stop():  # one frame short of what the audio implies, another render of the avatar runs
            handed.append(1)
            if len(handed) == n - 1:
                list(av.render(pcm(1, seed=2)))

        with pytest.raises(Failed, match="stopped early"):
            _write(av, clip, str(out), stop)
    assert not out.exists()


@pytest.mark.parametrize("engine_id", ENGINE_KINDS)
def test_audio_in_pieces_of_any_byte_count_renders_as_the_whole_clip(tmp_path, engine_id):
    clip = pcm(2, seed=1)
    with halvane.open(avatar_of(engine_id, tmp_path)) as av:
        whole = pictures(av.render(clip))
        assert pictures(av.render([clip[i:i + 1001] for i in range(0, len(clip), 1001)])) == whole
        # a clip of an odd length: its last byte is no sample, whether in one piece or in several
        assert pictures(av.render(clip + b"\x01")) == whole
        assert pictures(av.render([clip[:1001], clip[1001:] + b"\x01"])) == whole
