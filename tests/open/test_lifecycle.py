"""The process's own life meeting the render machinery, for every engine kind:
a fork while another thread renders, the interpreter's exit, a render inside
a render, a Ctrl-C inside an engine's interrupt, a close while a render
decodes, and each render judged by its own audio."""

import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import halvane
from halvane._errors import Failed

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from support.avatars import ENGINE_KINDS, avatar_of, pcm  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


def run_child(tmp_path, engine_id, *script, seconds=2, timeout=120, extra=(), **manifest):
    """Runs the lines of `script` (pieces, each indented as it likes) in a new interpreter with `avatar` (an avatar of
    `engine_id`) and `clip` (`seconds` of speech as PCM bytes) defined;
    returns (status, stdout lines, stderr)."""
    clip = tmp_path / "clip.pcm"
    clip.write_bytes(pcm(seconds, seed=1))
    prologue = "import os, sys, threading, time\nimport halvane\n" \
               "avatar, clip = sys.argv[1], open(sys.argv[2], 'rb').read()\n"
    r = subprocess.run([sys.executable, "-c", prologue + "".join(map(textwrap.dedent, script)),
                        avatar_of(engine_id, tmp_path, **manifest), str(clip), *map(str, extra)],
                       capture_output=True, text=True, timeout=timeout, cwd=ROOT,
                       env={**os.environ, "HALVANE_CACHE_DIR": str(tmp_path / "cache")})
    return r.returncode, r.stdout.splitlines(), r.stderr


# Where another thread stands when the process forks: inside an engine call
# (drawing its audio, which holds the avatar's turn), or waiting for the turn.
FORK_AT = {
    "in an engine call": "",
    "waiting for the turn": "threading.Thread(target=lambda: list(av.render(clip)), daemon=True).start()\n"
                            "time.sleep(0.3)\n",
}


@pytest.mark.parametrize("at", FORK_AT)
@pytest.mark.parametrize("engine_id", ENGINE_KINDS)
def test_a_child_forked_while_another_thread_renders_renders_and_exits_at_once(tmp_path, engine_id, at):
    status, out, err = run_child(tmp_path, engine_id, """
        av = halvane.open(avatar)
        alone = len(list(av.render(clip)))
        inside, forked = threading.Event(), threading.Event()
        def pieces():
            yield clip[:6400]
            inside.set()
            forked.wait()
            yield clip[6400:]
        def render():
            try:
                list(av.render(pieces()))
            except halvane.AvatarError:
                pass
        threading.Thread(target=render, daemon=True).start()
        inside.wait()
        """, FORK_AT[at], """
        pid = os.fork()
        if pid == 0:
            print("child renders:", len(list(av.render(clip))) == alone, flush=True)
            sys.exit(0)
        t0 = time.monotonic()
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() - t0 > 30:
                print("child hung", flush=True)
                os.kill(pid, 9)
                break
            time.sleep(0.05)
        else:
            print("child done", time.monotonic() - t0 < 15, flush=True)
        forked.set()
        """)
    assert (status, out) == (0, ["child renders: True", "child done True"]), err


def pictures(frames):
    return [f.tobytes() for f in frames]


SUPERSEDED = "a later render of this avatar started before this one ended"
SESSION_KINDS = ["ostrel2-light", "ostrel2-golden"]
# (kinds, seconds of silence before the earlier clip's speech, frames it hands
# out (-1: all but one), silence before the later clip's speech, whether the
# earlier then ends "stopped early")
OWN_FACTS = [(k, 0, "all", 0, False) for k in ENGINE_KINDS] + \
            [(k, 0, -1, 0, True) for k in ENGINE_KINDS] + \
            [(k, 0, 5, 3, True) for k in SESSION_KINDS] + \
            [(k, 1, "all", 0, False) for k in SESSION_KINDS]


def clip_after(silence, seconds=2, seed=1):
    return bytes(int(16000 * silence) * 2) + pcm(seconds, seed)


@pytest.mark.parametrize("engine_id, earlier_silence, handed, later_silence, stops", OWN_FACTS)
def test_a_stale_render_is_judged_by_its_own_audio(tmp_path, engine_id, earlier_silence, handed, later_silence,
                                                    stops):
    earlier = clip_after(earlier_silence)
    with halvane.open(avatar_of(engine_id, tmp_path)) as av:
        n = len(list(av.render(earlier)))
        g = av.render(earlier)
        next(g)
        if handed == -1:  # one frame short of what its audio implies
            n = halvane._open._expected_frames(earlier, g._frames_per_second) - g._leading_frames - 1
        for _ in range(1, n if handed in ("all", -1) else handed):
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
    from halvane.__main__ import _write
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
def test_a_render_inside_a_render_runs_and_the_outer_stops_early(tmp_path, engine_id):
    clip, inner_clip = pcm(2, seed=1), pcm(1, seed=2)
    with halvane.open(avatar_of(engine_id, tmp_path)) as av:
        alone = pictures(av.render(inner_clip))
        inner, ended = [], []

        def pieces():  # audio that renders the same avatar while it is drawn
            yield clip[:32000]
            inner.extend(pictures(av.render(inner_clip)))
            yield clip[32000:]

        def outer():
            try:
                list(av.render(pieces()))
                ended.append("quietly")
            except Failed as e:
                ended.append(e.detail)

        t = threading.Thread(target=outer, daemon=True)
        t.start()
        t.join(60)
        assert not t.is_alive(), "deadlocked"
        assert inner == alone and len(ended) == 1 and SUPERSEDED in ended[0]
        assert pictures(av.render(inner_clip)) == alone


@pytest.mark.parametrize("engine_id", ENGINE_KINDS)
def test_a_ctrl_c_inside_an_owed_interrupt_is_a_keyboard_interrupt(tmp_path, engine_id):
    status, out, err = run_child(tmp_path, engine_id, """
        class CtrlCInInterrupt:  # a Ctrl-C that lands while the engine's interrupt() runs
            def __init__(self, engine):
                self._engine = engine
            def __getattr__(self, name):
                return getattr(self._engine, name)
            def interrupt(self):
                self._engine.interrupt()
                raise KeyboardInterrupt
        av = halvane.open(avatar)
        av._engine = CtrlCInInterrupt(av._engine)
        def pieces():
            yield clip[:6400]
            g = av.render(clip)  # left early while the outer render holds the turn: its interrupt is owed
            next(g)
            del g
            yield clip[6400:]
        try:
            list(av.render(pieces()))
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        """)
    assert (status, out) == (0, ["KeyboardInterrupt"]), err


@pytest.mark.parametrize("engine_id", ENGINE_KINDS)
def test_a_later_exit_handler_renders_after_the_exit_hook(tmp_path, engine_id):
    status, out, err = run_child(tmp_path, engine_id, """
        import atexit
        def later():  # registered after import, before the first open
            print("exit handler frames:", len(list(av.render(clip))) > 0, flush=True)
        atexit.register(later)
        av = halvane.open(avatar)
        list(av.render(clip))
        """)
    assert (status, out, err) == (0, ["exit handler frames: True"], "")


@pytest.mark.parametrize("engine_id", ENGINE_KINDS)
def test_exit_waits_once_for_a_render_that_does_not_end(tmp_path, engine_id):
    status, out, err = run_child(tmp_path, engine_id, """
        import atexit
        atexit.register(lambda: print(time.monotonic(), flush=True))  # the last exit handler to run
        av = halvane.open(avatar)
        def pieces():  # audio that never comes
            yield clip[:6400]
            threading.Event().wait()
        threading.Thread(target=lambda: list(av.render(pieces())), daemon=True).start()
        time.sleep(0.5)
        print(time.monotonic(), flush=True)
        """)
    assert status == 0 and len(out) == 2, err
    assert float(out[1]) - float(out[0]) < 8  # one wait of 5 s for the render in flight, not two


@pytest.mark.parametrize("engine_id", ENGINE_KINDS)
def test_a_render_whose_avatar_closes_while_it_decodes_never_reaches_the_engine(tmp_path, engine_id):
    status, out, err = run_child(tmp_path, engine_id, """
        import gc
        import halvane._open as offline
        decoding, closed, ended = threading.Event(), threading.Event(), []
        whole_clip = offline._whole_clip
        def slow_decode(audio):
            decoding.set()
            closed.wait()
            return whole_clip(audio)
        offline._whole_clip = slow_decode
        av = halvane.open(avatar)
        def render():
            try:
                list(av.render(clip))
                ended.append("quietly")
            except Exception as e:
                ended.append(f"{e} / {getattr(e, 'detail', '')}")
        t = threading.Thread(target=render)
        t.start()
        decoding.wait()
        av._release()
        closed.set()
        t.join()
        del av
        gc.collect()
        print(ended[0])
        hosts = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1] == str(os.getpid()):
                    hosts += b"render-stream" in open(f"/proc/{pid}/cmdline", "rb").read()
            except OSError:
                pass
        print("hosts:", hosts)
        """)
    assert status == 0, err
    assert out[0].startswith("that render stopped early") and out[0].endswith("the avatar was closed"), out
    assert out[1] == "hosts: 0"


@pytest.mark.parametrize("engine_id", ENGINE_KINDS)
def test_audio_in_pieces_of_any_byte_count_renders_as_the_whole_clip(tmp_path, engine_id):
    clip = pcm(2, seed=1)
    with halvane.open(avatar_of(engine_id, tmp_path)) as av:
        whole = pictures(av.render(clip))
        assert pictures(av.render([clip[i:i + 1001] for i in range(0, len(clip), 1001)])) == whole
        # a clip of an odd length: its last byte is no sample, whether in one piece or in several
        assert pictures(av.render(clip + b"\x01")) == whole
        assert pictures(av.render([clip[:1001], clip[1001:] + b"\x01"])) == whole
