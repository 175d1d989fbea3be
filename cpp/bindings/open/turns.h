// What every engine kind gets from the render loop, whatever drives it: one
// engine call at a time per avatar (its RenderTurns), waits that end for a
// signal, for a stale render or for the interpreter's exit, an exit that
// lets the renders in flight end while their threads can still run, and a
// forked child that starts with none of its parent's threads' state.
//
// Once the interpreter finalises, a thread that takes the interpreter lock
// back is ended by a forced unwind; nanobind's call dispatcher catches that
// and aborts the process. So the module's exit hook (run_down) marks the
// interpreter as exiting, waits until no render step of another thread is
// under way, and from then on a render step of another thread returns at
// once, calls nothing and lets go of nothing (a finaliser could run Python
// code on a thread about to stop). The thread that runs the exit handlers
// is not stopped: a later exit handler may still render. An exit handler
// that waits for a turn another thread holds begins that run-down itself,
// and gives up with the exit's wait: such a thread may never give it back.
//
// Threading: every member is called with the interpreter lock held; the
// waits let go of it. The fork hook runs in the child, on its only thread.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "bindings/common/signals.h"
#include "common/fs.h"
#include "open/messages.h"
#include "open/render_turns.h"

namespace halvane::open::py {

namespace nb = nanobind;

inline RenderTurns::Thread this_thread() { return PyThread_get_thread_ident(); }

// How long the exit waits for the renders in flight, from its beginning.
inline constexpr std::chrono::seconds kRunDownBound{5};

struct RunDown {
  std::atomic<bool> exiting{false};
  std::chrono::steady_clock::time_point deadline{};  // of the exit's wait; set with the interpreter lock
  std::atomic<RenderTurns::Thread> exit_thread{0};  // the thread that runs the exit handlers
  std::atomic<int> steps{0};  // render steps under way, on any thread
  std::mutex m;
  std::condition_variable turn_given;  // a turn was given back, or the exit began
  // Bumped in a forked child: what a thread of the parent held is free there.
  std::atomic<uint64_t> fork_epoch{0};
  RenderTurns::Thread forker = 0;  // the forking thread, the child's only one
};

inline RunDown& run_down_state() {
  static RunDown r;
  return r;
}

// Whether the exit began; finalisers then leave the renders alone.
inline bool exit_began() { return run_down_state().exiting.load(std::memory_order_relaxed); }

// Whether the exit stops this thread's render steps: every thread's but the
// one that runs the exit handlers.
inline bool exit_stops_here() {
  const RunDown& r = run_down_state();
  return r.exiting.load(std::memory_order_relaxed) && r.exit_thread.load(std::memory_order_relaxed) != this_thread();
}

// Marks the exit (once): from now on the render steps of every thread but
// this one stop.
void begin_exit();

// In a wait of this thread, with the interpreter lock: whether this thread
// runs the exit handlers (the other threads' joins are over), the exit then
// begun.
bool exit_runs_here();

// At exit a render ends as its thread does, quietly, by SystemExit, built
// without running Python code: the thread may not run much longer.
[[noreturn]] inline void raise_exiting() {
  PyErr_SetString(PyExc_SystemExit, kExiting);
  throw nb::python_error();
}

// One step of a render (or of the work of open()), counted for the exit
// hook; with a render's turns, it also tells the waits of the engines it
// calls which render they work for.
class RenderStep {
 public:
  RenderStep(const RenderTurns* turns = nullptr, const RenderTurns::Id* id = nullptr)
      : outer_(inner()), self_{turns, id} {
    ++run_down_state().steps;
    ++depth();
    inner() = &self_;
  }
  ~RenderStep() {
    inner() = outer_;
    --depth();
    --run_down_state().steps;
  }
  RenderStep(const RenderStep&) = delete;
  RenderStep& operator=(const RenderStep&) = delete;

  // Whether the render this thread steps may not drive its engine any more.
  static bool stale_here() {
    const Self* s = inner();
    return s && s->turns && *s->id != 0 && s->turns->stale(*s->id) != RenderTurns::Stale::no;
  }

  // This thread's steps under way: all that a forked child still runs.
  static int& depth() {
    static thread_local int n = 0;
    return n;
  }

 private:
  struct Self {
    const RenderTurns* turns;
    const RenderTurns::Id* id;
  };
  static const Self*& inner() {
    static thread_local const Self* s = nullptr;
    return s;
  }
  const Self* outer_;
  Self self_;
};

// In an engine's wait, with the interpreter lock: a pending signal's handler
// runs (its error is raised); true when the wait should end: the render it
// works for went stale, or the exit stops this thread.
inline bool wait_should_end() {
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
  return exit_stops_here() || RenderStep::stale_here();
}

// The pause of an engine's wait, without the interpreter lock.
inline void pause_unlocked(std::chrono::microseconds d) {
  nb::gil_scoped_release unlocked;
  std::unique_lock<std::mutex> lk(run_down_state().m);
  run_down_state().turn_given.wait_for(lk, d);
}

inline void notify_turn_given() {
  { std::lock_guard<std::mutex> lk(run_down_state().m); }
  run_down_state().turn_given.notify_all();
}

// An avatar's turns as this process sees them: in a forked child, a turn
// that a thread of the parent held (a thread the child does not have) is
// free, and the interrupt owed at its give-back is dropped with it.
class ForkAwareTurns {
 public:
  RenderTurns& operator*() {
    const RunDown& r = run_down_state();
    const uint64_t now = r.fork_epoch.load(std::memory_order_relaxed);
    if (epoch_ != now) {
      epoch_ = now;
      turns_.forget_holders_but(r.forker);
    }
    return turns_;
  }
  RenderTurns* operator->() { return &**this; }

 private:
  RenderTurns turns_{};
  uint64_t epoch_ = run_down_state().fork_epoch.load(std::memory_order_relaxed);
};

// The avatar's turn held for one engine call; waited for when another thread
// holds it (signals and the exit still run). Given back by give_back(), which
// performs an interrupt a finaliser owed meanwhile, where its error can go;
// given back by the destructor when the call raised, the owed interrupt left
// to the next holder (a destructor calls no Python).
class EngineTurn {
 public:
  explicit EngineTurn(RenderTurns& turns) : turns_(turns) {
    const RenderTurns::Thread me = this_thread();
    while (!turns_.take(me)) {
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
      // The holder may be a thread that never runs again: the exit handlers
      // wait for it as long as the exit waits for any render.
      if (exit_stops_here() ||
          (exit_runs_here() && std::chrono::steady_clock::now() >= run_down_state().deadline))
        raise_exiting();
      pause_unlocked(std::chrono::milliseconds(20));  // a lost wake-up costs one pause at most
    }
  }
  ~EngineTurn() {
    if (!held_) return;
    if (turns_.give(this_thread())) turns_.owe_interrupt();
    notify_turn_given();
  }
  EngineTurn(const EngineTurn&) = delete;
  EngineTurn& operator=(const EngineTurn&) = delete;

  template <class Interrupt>
  void give_back(Interrupt&& interrupt) {
    held_ = false;
    const RenderTurns::Thread me = this_thread();
    // The turn is taken again for it: nobody enters the engine meanwhile.
    while (turns_.give(me)) {
      turns_.take(me);
      try {
        interrupt();
      } catch (...) {
        turns_.give(me);
        notify_turn_given();
        throw;
      }
    }
    notify_turn_given();
  }

 private:
  RenderTurns& turns_;
  bool held_ = true;
};

// Runs `work` with the signal handlers looked at between its steps: one that
// raises (Ctrl-C's KeyboardInterrupt) ends it, its error raised here. It
// counts as a render step: the interpreter's exit waits for it, and ends it
// on any thread but the one running the exit handlers (SystemExit), while
// that thread can still take the interpreter lock back.
template <typename Work>
auto stoppable(Work&& work) {
  RenderStep step;
  if (exit_stops_here()) raise_exiting();
  halvane::py::SignalCheck signals;
  try {
    return work(StopCheck([&] { return signals() || exit_stops_here(); }));
  } catch (const halvane::Stopped&) {
    if (exit_stops_here()) raise_exiting();
    signals.raise_pending();
  }
}

// Installed once: a forked child starts with no render step of another
// thread under way, fresh wait primitives, and every avatar's turn free of
// the parent's threads.
void forget_parent_threads_at_fork();

}  // namespace halvane::open::py
