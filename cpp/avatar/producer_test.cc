// The producer's decisions: how an utterance opens, which control closes
// it, its tail on each kind of stream, the end-of-speech marker, a pass's
// wait and idle frames, the producer's state through interrupts and
// utterances, and the hand-over of pictures to the playout clock.
#include "avatar/producer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

using halvane::avatar::end_marker;
using halvane::avatar::hand_over;
using halvane::avatar::HandOver;
using halvane::avatar::OpenAction;
using halvane::avatar::perform;
using halvane::avatar::picture_fits;
using halvane::avatar::plan_tail;
using halvane::avatar::Producer;
using halvane::avatar::Renewal;
using halvane::avatar::renewal;
using halvane::avatar::TailOutcome;
using halvane::avatar::TailPads;
using halvane::avatar::TailPlan;

// Each row gives a buffer of samples and the ticks already out, and expects a tail from there to
// the end, padded by the pad its stream kind picks: 8 on a plain stream, 3 on a composed one, and
// 16 on v2 of either kind. On a v2 stream with a stream pad of 20, the 20 wins over 16. For 8400
// samples at 800 per tick, 10.5 ticks round up to 11, so 7 out leaves 4, and the target is (7 + 4
// + 8) * 800 = 15200 samples.
TEST(PlanTail, PadAndLengthOnEachKindOfStream) {
  // The three pads in the order the rows use them: plain stream, composed, v2.
  const TailPads pads{8, 3, 16};
  const int64_t spt = 800;
  struct Row {
    const char* what;
    int64_t n_samples, emitted;
    bool streaming, v2;
    int64_t remaining, target_len, tail_total;  // target_len: (emitted + remaining + pad) * spt
    bool extend;
    TailPads pads;
  } rows[] = {
      // 10.5 ticks buffered, 7 out: 4 remain (the partial tick counts).
      {"streaming", 8400, 7, true, false, 4, (7 + 4 + 8) * spt, 11, true, pads},
      {"composed", 8400, 7, false, false, 4, (7 + 4 + 3) * spt, 11, true, pads},
      {"v2 streaming", 8400, 7, true, true, 4, (7 + 4 + 16) * spt, 11, true, pads},
      {"v2 composed", 8400, 7, false, true, 4, (7 + 4 + 16) * spt, 11, true, pads},
      {"v2 streaming, stream pad above the v2 one", 8400, 7, true, true, 4, (7 + 4 + 20) * spt, 11, true, {20, 3, 16}},
      {"everything out", 8000, 10, true, true, 0, 0, 0, false, pads},
      {"more out than buffered", 800, 3, true, false, 0, 0, 0, false, pads},
  };
  for (const Row& r : rows) {
    int asked = 0;
    // The stream-kind callback counts its calls, so a row can check that plan_tail asks only when
    // a tail exists. The last two rows, with nothing left or more out than buffered (800 samples,
    // 3 ticks out), never ask, and remaining stays at 0 rather than going negative.
    TailPlan p = plan_tail(r.n_samples, spt, r.emitted, r.streaming, [&] {
      ++asked;
      return r.v2;
    }, r.pads);
    EXPECT_EQ(p.remaining, r.remaining) << r.what;
    EXPECT_EQ(p.target_len, r.target_len) << r.what;
    EXPECT_EQ(p.tail_total, r.tail_total) << r.what;
    // p.v2 follows the stream kind only when there is a tail; with nothing remaining it stays
    // false even on a v2 stream.
    EXPECT_EQ(p.v2, r.remaining > 0 && r.v2) << r.what;
    EXPECT_EQ(p.extend, r.extend) << r.what;
    EXPECT_EQ(asked, r.remaining > 0 ? 1 : 0) << r.what;  // the stream kind matters only for a tail
  }
}

// The rows fix when the end-of-speech marker goes out. After no tail, it goes out unless
// interrupted. After a v2 drain, only when the drain put out all its planned frames (5 of 5, not 2
// of 5) and no interrupt came. After a streaming tail, only when the tail put out nothing and no
// stop came. After a composed tail, never, even one that put out nothing.
TEST(EndMarker, AfterNoTailADrainOrAnEmptyStreamingTail) {
  struct Row {
    const char* what;
    TailOutcome t;
    bool want;
  } rows[] = {
      {"no tail", {false, false, true, 0, false, false}, true},
      {"no tail, stopped", {false, false, true, 0, true, false}, true},
      {"no tail, interrupted", {false, false, true, 0, true, true}, false},
      {"v2 drain", {true, true, true, 5, false, false, 5}, true},
      {"v2 drain cut short by stop", {true, true, true, 2, true, false, 5}, false},
      {"v2 drain whole, then stopped", {true, true, true, 5, true, false, 5}, true},
      {"v2 drain, interrupted", {true, true, true, 0, true, true}, false},
      {"streaming tail with frames", {true, false, true, 4, false, false}, false},
      {"streaming tail, nothing ready", {true, false, true, 0, false, false}, true},
      {"streaming tail, nothing ready, stopped", {true, false, true, 0, true, false}, false},
      {"composed tail", {true, false, false, 4, false, false}, false},
      {"composed tail, nothing out", {true, false, false, 0, false, false}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(end_marker(r.t), r.want) << r.what;
}

// With no composed pad, 7 of 10 ticks out leaves 3, and the target (7 + 3 + 0) * 800 = 8000 equals
// the buffer, so extend stays false.
TEST(PlanTail, AWholeBufferWithoutPadNeedsNoZeros) {
  TailPlan p = plan_tail(8000, 800, 7, false, [] { return false; }, TailPads{8, 0, 16});
  EXPECT_EQ(p.remaining, 3);
  EXPECT_EQ(p.target_len, 8000);
  EXPECT_FALSE(p.extend);
}

// A producer with an open utterance of `buffered` samples and `emitted`
// ticks out.
Producer with_utterance(bool streaming, int64_t buffered, int64_t emitted) {
  // 800 is the samples per tick that every row's numbers are built on.
  Producer p(800, streaming);
  // Not interrupted, with audio, runtime not replaced: the take that opens an utterance, as in the
  // "first audio" rows of ProducerTake.
  p.take(false, true, false);
  p.appended(buffered);
  p.emitted(emitted);
  return p;
}

// Stop outranks an interrupt: the "stopped" row has both set and gets stop, while an interrupt
// alone restarts. Idle frames go out only on a streaming producer whose clock is not running, when
// not stopped and all whole buffered ticks are out. For example, 3 * 800 + 400 = 3200 samples is 3
// whole ticks, so 2 out gives no idle frame and 3 out does.
TEST(ProducerPass, StopRestartOrWaitAndTheIdleFrames) {
  struct Row {
    const char* what;
    bool streaming;
    int64_t buffered, emitted;
    bool stopped, interrupted, clock;
    Producer::Pass pass;
    bool idle;
  } rows[] = {
      {"idle stream", true, 0, 0, false, false, false, Producer::Pass::wait, true},
      {"stopped", true, 0, 0, true, true, false, Producer::Pass::stop, false},
      {"interrupted", true, 0, 0, false, true, false, Producer::Pass::restart, true},
      {"clock running", true, 0, 0, false, false, true, Producer::Pass::wait, false},
      {"composed", false, 0, 0, false, false, false, Producer::Pass::wait, false},
      // 3 whole ticks buffered: idle only once all three are out (the partial
      // fourth is not a tick yet).
      {"ticks waiting", true, 3 * 800 + 400, 2, false, false, false, Producer::Pass::wait, false},
      {"all whole ticks out", true, 3 * 800 + 400, 3, false, false, false, Producer::Pass::wait, true},
      // An interrupt drops what was buffered: idle again at once.
      {"ticks waiting, interrupted", true, 3 * 800, 0, false, true, false, Producer::Pass::restart, true},
  };
  for (const Row& r : rows) {
    Producer p = with_utterance(r.streaming, r.buffered, r.emitted);
    EXPECT_EQ(p.begin_pass(r.stopped, r.interrupted), r.pass) << r.what;
    EXPECT_EQ(p.idle_frame(r.stopped, r.clock), r.idle) << r.what;
    // A restart closes the utterance that with_utterance opened; a stop or a wait leaves it open.
    EXPECT_EQ(p.open(), r.pass != Producer::Pass::restart) << r.what;
  }
}

// What starts over, as perform() runs it: the steps named clear
// (interrupt), renew (runtime), reset (stream), forget, open, in order.
std::string steps(const Renewal& r) {
  // Stands in for the object perform() calls, with one method per step. Each call appends its
  // name, so the test sees which steps ran and in what order.
  struct Recorder {
    std::string out;
    void clear_interrupt() { out += "clear "; }
    void renew_runtime() { out += "renew "; }
    void reset_stream() { out += "reset "; }
    void forget() { out += "forget "; }
    void open() { out += "open "; }
  } rec;
  perform(r, rec);
  return rec.out;
}

TEST(ProducerRenewal, EveryStepInItsOrder) {
  Renewal all;
  // All five flags give all five steps in perform()'s fixed order; an empty Renewal runs none.
  all.clear_interrupt = all.renew_runtime = all.reset_stream = all.forget = all.open = true;
  EXPECT_EQ(steps(all), "clear renew reset forget open ");
  EXPECT_EQ(steps(Renewal{}), "");
}

// The rows cover three cases. With no utterance open, audio opens one. A streaming producer that
// left nothing behind resets its stream, and a composed one keeps its runtime. A replaced runtime,
// or any leftover samples or ticks, asks for a fresh runtime and zeroes both counts. With an
// utterance open, more audio changes nothing, even with the runtime replaced. An interrupt clears
// and renews once, then opens only if audio came.
TEST(ProducerTake, RestartAndOpen) {
  struct Row {
    const char* what;
    bool streaming, open;  // before: an utterance open ...
    int64_t buffered, emitted;  // ... or what the last one left
    bool interrupted, has_audio, replaced;
    bool restart, opens;
    OpenAction action;
    int64_t buffered_after, emitted_after;
    bool open_after;    // a restart closes the utterance; audio opens one
    const char* steps;  // what starts over: renewal(take)
  } rows[] = {
      // A clean runtime of the producer's own is reused (a streaming one
      // starts a new stream); anything else asks for a fresh one, which
      // starts from an empty buffer.
      {"first audio, streaming", true, false, 0, 0, false, true, false, false, true, OpenAction::reset_stream, 0, 0,
       true, "reset open "},
      {"first audio, composed", false, false, 0, 0, false, true, false, false, true, OpenAction::keep, 0, 0, true,
       "open "},
      {"runtime replaced", true, false, 0, 0, false, true, true, false, true, OpenAction::fresh, 0, 0, true,
       "renew open "},
      {"left over buffer", false, false, 1600, 0, false, true, false, false, true, OpenAction::fresh, 0, 0, true,
       "renew open "},
      {"left over ticks", true, false, 0, 2, false, true, false, false, true, OpenAction::fresh, 0, 0, true,
       "renew open "},
      {"more audio", true, true, 1600, 1, false, true, true, false, false, OpenAction::keep, 1600, 1, true, ""},
      {"no audio", true, false, 0, 0, false, false, true, false, false, OpenAction::keep, 0, 0, false, ""},
      // After a restart the runtime is the one just renewed, whatever the
      // session held before: it is renewed once, its open only resets the
      // stream.
      {"interrupted, audio", true, true, 1600, 1, true, true, true, true, true, OpenAction::reset_stream, 0, 0, true,
       "clear renew reset open "},
      {"interrupted, composed", false, true, 1600, 1, true, true, true, true, true, OpenAction::keep, 0, 0, true,
       "clear renew open "},
      {"interrupted, no audio", true, true, 1600, 1, true, false, false, true, false, OpenAction::keep, 0, 0, false,
       "clear renew "},
  };
  for (const Row& r : rows) {
    Producer p(800, r.streaming);
    // Rows marked open get an utterance opened first; the others set their counts with no
    // utterance open.
    if (r.open) p.take(false, true, false);
    p.appended(r.buffered);
    p.emitted(r.emitted);
    const Producer::Take t = p.take(r.interrupted, r.has_audio, r.replaced);
    EXPECT_EQ(t.restart, r.restart) << r.what;
    EXPECT_EQ(t.opens, r.opens) << r.what;
    // The open action is checked only when the take opens an utterance.
    if (r.opens) {
      EXPECT_EQ(t.open, r.action) << r.what;
    }
    EXPECT_EQ(p.open(), r.open_after) << r.what;
    EXPECT_EQ(p.buffered(), r.buffered_after) << r.what;
    EXPECT_EQ(p.ticks_emitted(), r.emitted_after) << r.what;
    // renewal(t) turns the take into the steps that start over, read back through the recorder.
    EXPECT_EQ(steps(renewal(t)), r.steps) << r.what;
  }
}

// A control with audio emits, and also closes when it is the last chunk. An end of speech closes
// even with nothing buffered. A control that leaves no samples buffered waits, even one marked
// last chunk. stop()'s wake-up always waits, whether or not 1600 samples are buffered. The
// producer is never opened here, so only the buffered count and the flags drive the rows.
TEST(ProducerTake, WhatAControlDoesAfterItsAudio) {
  struct Row {
    const char* what;
    int64_t buffered;
    bool end_of_speech, has_audio, last_chunk, stop_wake;
    Producer::Next next;
  } rows[] = {
      {"audio", 1600, false, true, false, false, Producer::Next::emit},
      {"last chunk", 1600, false, true, true, false, Producer::Next::emit_and_close},
      {"flush", 1600, true, false, false, false, Producer::Next::emit_and_close},
      {"flush of nothing", 0, true, false, false, false, Producer::Next::emit_and_close},
      {"empty audio", 0, false, true, false, false, Producer::Next::wait},
      {"nothing at all", 0, false, false, true, false, Producer::Next::wait},
      {"stop()'s wake-up, nothing open", 0, true, false, false, true, Producer::Next::wait},
      {"stop()'s wake-up, an utterance open", 1600, true, false, false, true, Producer::Next::wait},
  };
  for (const Row& r : rows) {
    Producer p(800, true);
    p.appended(r.buffered);
    EXPECT_EQ(p.after_audio(r.end_of_speech, r.has_audio, r.last_chunk, r.stop_wake), r.next) << r.what;
  }
}

// Closing pads the buffer to the tail plan's target when there is a tail. With 8400 samples and 7
// ticks out, the buffer becomes 19 * 800 on a plain stream (pad 8), 14 * 800 composed (pad 3) and
// 27 * 800 on v2 (pad 16). With 8000 samples and all 10 ticks out, it stays as it is.
TEST(ProducerClose, TailMarkerAndReset) {
  const TailPads pads{8, 3, 16};
  struct Row {
    const char* what;
    bool streaming, v2;
    int64_t buffered, emitted;  // when the utterance closes
    int64_t tail_out;           // frames the tail put out
    bool stop_or_interrupt, interrupted;
    int64_t buffered_after_close, tail_total;
    bool marker;
    int64_t marker_index;
  } rows[] = {
      {"streaming tail", true, false, 8400, 7, 4, false, false, 19 * 800, 11, false, 11},
      {"streaming tail, nothing ready", true, false, 8400, 7, 0, false, false, 19 * 800, 11, true, 7},
      {"composed tail", false, false, 8400, 7, 4, false, false, 14 * 800, 11, false, 11},
      {"v2 drain", true, true, 8400, 7, 4, false, false, 27 * 800, 11, true, 11},
      {"no tail", true, false, 8000, 10, 0, false, false, 8000, 0, true, 10},
  };
  for (const Row& r : rows) {
    Producer p = with_utterance(r.streaming, r.buffered, r.emitted);
    int asked = 0;
    const TailPlan t = p.close([&] { return ++asked, r.v2; }, pads);
    EXPECT_EQ(asked, t.remaining > 0 ? 1 : 0) << r.what;
    EXPECT_EQ(t.tail_total, r.tail_total) << r.what;
    EXPECT_EQ(p.buffered(), r.buffered_after_close) << r.what;
    // The tail's frames count as ticks, so ticks_emitted reaches 7 + 4 = 11, the index the marker
    // carries; with nothing from the tail it stays at 7.
    if (t.remaining > 0) p.tail_emitted(r.tail_out);
    EXPECT_EQ(p.end_marker(r.stop_or_interrupt, r.interrupted), r.marker) << r.what;
    EXPECT_EQ(p.ticks_emitted(), r.marker_index) << r.what;
    // Whatever the kind of stream, finish() then leaves both counts at zero and no utterance open.
    EXPECT_EQ(steps(p.finish()), r.streaming ? "reset forget " : "forget ") << r.what;  // streaming: a new stream first
    EXPECT_EQ(p.buffered(), 0) << r.what;
    EXPECT_EQ(p.ticks_emitted(), 0) << r.what;
    EXPECT_FALSE(p.open()) << r.what;
  }
}

// The Pass from begin_pass feeds renewal(). A plain pass starts nothing over, and an interrupt
// clears it and renews the runtime. A stop that comes with an interrupt starts nothing over.
TEST(ProducerRenewal, AtTheTopOfAPass) {
  Producer p(800, true);
  EXPECT_EQ(steps(renewal(p.begin_pass(false, false))), "");
  EXPECT_EQ(steps(renewal(p.begin_pass(false, true))), "clear renew ");
  EXPECT_EQ(steps(renewal(p.begin_pass(true, true))), "");  // the task ends instead
}

// hand_over asks about an interrupt only after a wait, and an interrupt then drops the picture
// without asking anything else; an interrupt before any wait is not seen. With no clock (room
// false), the picture goes in at once. Otherwise, a closed room event means waiting, and an open
// one with a full clock means closing the event.
TEST(HandOver, APictureWaitsForRoomInThePlayoutClock) {
  struct Row {
    const char* what;
    bool waited, interrupted, room, room_set, fits;
    HandOver want;
    int asked_set, asked_fits;
  } rows[] = {
      {"no clock", false, false, false, false, false, HandOver::put, 0, 0},
      {"room", false, false, true, true, true, HandOver::put, 1, 1},
      {"room event not set", false, false, true, false, true, HandOver::wait_room, 1, 0},
      {"clock full", false, false, true, true, false, HandOver::clear_room, 1, 1},
      {"interrupted before any wait", false, true, true, true, true, HandOver::put, 1, 1},
      {"interrupted while waiting", true, true, true, true, true, HandOver::drop, 0, 0},
      {"waited, then room", true, false, true, true, true, HandOver::put, 1, 1},
  };
  for (const Row& r : rows) {
    int asked_interrupt = 0, asked_set = 0, asked_fits = 0;
    // Each callback counts its calls, so a row can check that later questions are skipped once an
    // earlier answer decides.
    const HandOver got = hand_over(
        r.waited, [&] { return ++asked_interrupt, r.interrupted; }, r.room,
        [&] { return ++asked_set, r.room_set; }, [&] { return ++asked_fits, r.fits; });
    EXPECT_EQ(got, r.want) << r.what;
    EXPECT_EQ(asked_interrupt, r.waited ? 1 : 0) << r.what;  // only after a wait
    EXPECT_EQ(asked_set, r.asked_set) << r.what;
    EXPECT_EQ(asked_fits, r.asked_fits) << r.what;
  }
}

// A picture fits when there is no playout clock or no hold. Otherwise it fits only while fewer
// than hold pictures are queued: 49 under 50 fits, 50 does not, and a hold of 0 never fits.
TEST(HandOver, PictureFitsUnderTheHold) {
  struct Row {
    bool has_playout;
    std::optional<long> hold;
    long queued;
    bool want, asked;
  } rows[] = {
      {false, 50, 99, true, false}, {true, std::nullopt, 99, true, false},
      {true, 50, 49, true, true},   {true, 50, 50, false, true},
      {true, 0, 0, false, true},
  };
  for (const Row& r : rows) {
    bool asked = false;
    // The queue length is read only when both a clock and a hold exist; the comma expression
    // records the read and returns the count.
    EXPECT_EQ(picture_fits(r.has_playout, r.hold, [&] { return asked = true, r.queued; }), r.want) << r.queued;
    EXPECT_EQ(asked, r.asked) << r.queued;
  }
}

}  // namespace
