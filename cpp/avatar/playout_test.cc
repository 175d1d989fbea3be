// The playout clock's decisions on a 20 fps stream (800 samples per tick),
// with items as numbers and time passed in: when playback starts, what each
// period puts out and the picture of its fill frame, the reset and the stop
// at the start of a pass, the wait before a period and the schedule after a
// stall, and the producer's room.
#include "avatar/playout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using halvane::avatar::Arrival;
using halvane::avatar::ClockTiming;
using halvane::avatar::item_flags;
using halvane::avatar::ItemFlags;
using halvane::avatar::PlayoutConfig;
using halvane::avatar::RenderTimes;
using Clock = halvane::avatar::PlayoutClock<int>;
using Fill = Clock::Fill;

// One frame period at 20 fps, 0.05 s; tests that run several periods step their time by it, so
// each period is due when it is called.
constexpr double kPeriod = 1.0 / 20.0;

// Every clock in these tests uses this configuration and only the hold changes; held() below is
// correct only for the default of 50.
PlayoutConfig z2(long hold = 50) {
  PlayoutConfig c;
  c.timing = ClockTiming::make(kPeriod, 800, 16000, 21, 32);
  c.tuning = {0.15, 1.35};
  // With these numbers an open utterance starts outright at 36 buffered pictures, goes to the
  // start test from 21 to 35, and never starts below 21.
  c.preroll_frames = 36;
  c.chunk0_frames = 21;
  c.chunk_frames = 32;
  c.catchup_s = 0.5;
  c.hold = hold;
  return c;
}

// Items by kind: 'p' picture frame, 'm' frame without picture (a marker),
// 'e' end-of-speech frame without picture, 'E' end-of-speech picture frame,
// 'f' forwarded failure, 'x' end of the stream. Payloads count from `first`.
void feed(Clock& c, const std::string& kinds, int first = 0) {
  // Payloads number the items in feed order, so a row names each item by its position in `kinds`
  // plus `first`.
  int n = first;
  for (char k : kinds) {
    ItemFlags f;
    f.frame = k == 'p' || k == 'm' || k == 'e' || k == 'E';
    f.picture = k == 'p' || k == 'E';
    f.end_of_speech = k == 'e' || k == 'E';
    // 'x' is both terminal and the stream end, 'f' terminal only, so stop() forwards both but only
    // an 'x' sets `ends` and cuts off what follows.
    f.terminal = k == 'f' || k == 'x';
    f.stream_end = k == 'x';
    c.take(n++, f);
  }
}

// Only the payloads of `out`, in order, so rows compare what went out without the flags.
std::vector<int> payloads(const Clock::Period& p) {
  std::vector<int> v;
  for (const auto& it : p.out) v.push_back(it.payload);
  return v;
}

// Start-test inputs that count how often the clock asked for them.
struct Facts {
  Arrival arrival;
  RenderTimes render;
  // Counts calls, so a row can tell whether period() ran the start test past its preroll, ending
  // and chunk0 checks.
  int asked = 0;
  std::pair<Arrival, RenderTimes> operator()() {
    ++asked;
    return {arrival, render};
  }
};
// The engine's count wherever a row does not vary it; StartNeed shows 3.2 s is short enough for a
// start at three times real time.
double need1() { return 3.2; }

// The pictures the clock holds, as the producer's room shows them under the
// default hold of 50: the queued items at which the room closes.
long held(const Clock& c) {
  // room_change(queued, true) keeps while pictures plus queued stay below 50, so the first closing
  // count is 50 minus the pictures held: with 15 pictures it keeps through 34 and closes at 35,
  // giving 15. With 50 or more held it closes at 0 and reports 50.
  long queued = 0;
  while (c.room_change(queued, true) == Clock::Room::keep) ++queued;
  return 50 - queued;
}

struct StartRow {
  const char* name;
  std::string buffered;
  Arrival arrival;  // audio since t0 = 0, looked at `now` = 2.0 s
  bool starts;
  bool consults;  // the arrival statistics were read
};

class StartDecision : public ::testing::TestWithParam<StartRow> {};

TEST_P(StartDecision, AtTheFirstDuePeriod) {
  // The clock is due at 2.0 and the period runs at 2.0, so the start is decided on the very first
  // period from the row's items alone.
  const StartRow& row = GetParam();
  Clock c(z2(), 2.0);
  feed(c, row.buffered);
  // Render times are the same for every row; only the arrival varies.
  Facts facts{row.arrival, {0.3, std::nullopt}};
  Clock::Period p = c.period(2.0, facts, need1);
  EXPECT_EQ(p.started, row.starts);
  EXPECT_EQ(facts.asked > 0, row.consults);
  // Every row buffers something, so a start puts out at least the first item at once; without a
  // start nothing leaves.
  if (row.starts)
    EXPECT_FALSE(p.out.empty());
  else
    EXPECT_TRUE(p.out.empty());
}

// A run of `count` items of one kind, pictures by default.
const std::string n(int count, char k = 'p') { return std::string(static_cast<size_t>(count), k); }
const Arrival kNoRun{std::nullopt, 0.0, std::nullopt};
const Arrival kRealTime{0.0, 2.0, std::nullopt};
const Arrival kThreeTimes{0.0, 6.0, std::nullopt};

// should_start checks preroll first, then any terminal or end-of-speech item, then chunk0, so only
// rows with 21 to 35 pictures and no ending item read the statistics; 'm' adds no picture, leaving
// 20, below chunk0.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartDecision,
    ::testing::Values(StartRow{"preroll_without_statistics", n(36), kNoRun, true, false},
                      StartRow{"one_short_of_preroll_without_statistics", n(35), kNoRun, false, true},
                      StartRow{"marker_alone", "e", kNoRun, true, false},
                      StartRow{"end_of_stream_alone", "x", kNoRun, true, false},
                      StartRow{"failure_alone", "f", kNoRun, true, false},
                      StartRow{"few_frames_then_end_of_speech", n(3) + "E", kNoRun, true, false},
                      StartRow{"chunk0_at_real_time_is_too_early", n(21), kRealTime, false, true},
                      StartRow{"chunk0_at_three_times_real_time", n(21), kThreeTimes, true, true},
                      StartRow{"below_chunk0_never_asks", n(20), kThreeTimes, false, false},
                      StartRow{"markers_do_not_count_as_pictures", n(20) + "m", kThreeTimes, false, false}),
    [](const ::testing::TestParamInfo<StartRow>& info) { return std::string(info.param.name); });

struct NeedRow {
  const char* name;
  std::optional<double> engine;  // the engine's own count, if it gives one
  long chunk_frames;
  bool starts;
};

class StartNeed : public ::testing::TestWithParam<NeedRow> {};

// 21 pictures, audio at three times real time for 2 s: chunk 1 is on time
// when its audio is 3.2 s away (the first two chunks of 21 and 32 frames),
// not when it is 9 s away.
TEST_P(StartNeed, EngineCountElseTheClocksGeometry) {
  // Only chunk_frames changes, which moves the clock's own need, audio_for(chunk0_frames +
  // chunk_frames); an engine count replaces that need whatever chunk_frames is.
  const NeedRow& row = GetParam();
  PlayoutConfig config = z2();
  config.chunk_frames = row.chunk_frames;
  Clock c(config, 2.0);
  feed(c, n(21));
  Facts facts{kThreeTimes, {0.3, std::nullopt}};
  int asked = 0;
  Clock::Period p = c.period(2.0, facts, [&] {
    ++asked;
    return row.engine;
  });
  EXPECT_EQ(p.started, row.starts);
  // need1 runs exactly once: 21 pictures reach the start test and kThreeTimes gives statistics to
  // go on.
  EXPECT_EQ(asked, 1);
}

// Without a count, 21 plus 32 frames is near enough and 21 plus 200 is not; with a count, 3.2 s
// starts and 9 s does not, whatever the chunk size.
INSTANTIATE_TEST_SUITE_P(Rows, StartNeed,
                         ::testing::Values(NeedRow{"no_count_two_chunks_of_21_and_32", std::nullopt, 32, true},
                                           NeedRow{"no_count_a_longer_second_chunk", std::nullopt, 200, false},
                                           NeedRow{"the_engines_count_wins_when_short", 3.2, 200, true},
                                           NeedRow{"the_engines_count_wins_when_long", 9.0, 32, false}),
                         [](const ::testing::TestParamInfo<NeedRow>& info) { return std::string(info.param.name); });

struct FillRow {
  const char* name;
  std::string before;  // items played out in earlier periods
  int periods_before;
  bool reset;  // an interruption after those periods
  std::string buffered;
  std::vector<int> out;
  Fill fill;
  std::optional<int> picture;
};

class PeriodOutput : public ::testing::TestWithParam<FillRow> {};

TEST_P(PeriodOutput, OnePictureOrAFill) {
  const FillRow& row = GetParam();
  Clock c(z2(), 0.0);
  Facts facts{kNoRun, {}};
  double t = 0.0;
  // Earlier items count from 100 and later ones from 0, so a payload tells which feed it came
  // from.
  feed(c, row.before, 100);
  // Each earlier period runs one kPeriod after the last, so every one is due and plays at most one
  // picture.
  for (int i = 0; i < row.periods_before; ++i, t += kPeriod) c.period(t, facts, need1);
  if (row.reset) c.interrupted();
  feed(c, row.buffered);
  Clock::Period p = c.period(t, facts, need1);
  EXPECT_EQ(payloads(p), row.out);
  EXPECT_EQ(p.fill, row.fill);
  EXPECT_EQ(p.picture, row.picture);
}

// "mmpE": E makes the utterance ended, so it starts below chunk0; markers 0 and 1 ride out ahead
// of picture 2, which ends the period with no fill and no picture. After 36 periods 100 to 135 are
// out and playback is still on with an empty buffer, so 135 is held. "pe": 101 ends playback
// without a picture, so the rest shows 100. A reset empties a buffer with no terminal items and
// stops playback; start_pending() stays false and 100 remains. "mxp": x ends the period, p stays.
INSTANTIATE_TEST_SUITE_P(
    Rows, PeriodOutput,
    ::testing::Values(
        FillRow{"idle_without_pictures_rests_with_nothing_to_fall_back_on", "", 0, false, "", {}, Fill::resting,
                std::nullopt},
        FillRow{"markers_go_out_with_the_next_picture", "", 0, false, "mmpE", {0, 1, 2}, Fill::none, std::nullopt},
        FillRow{"playing_runs_dry_holds_the_last_picture", n(36), 36, false, "", {}, Fill::hold, 135},
        FillRow{"end_of_speech_picture_ends_playback_then_rest", "pE", 2, false, "", {}, Fill::resting, 101},
        FillRow{"end_of_speech_marker_with_no_picture_after_it", "pe", 1, false, "", {101}, Fill::resting, 100},
        FillRow{"reset_stops_playback_and_rests_on_the_last_picture", n(36), 1, true, "", {}, Fill::resting, 100},
        FillRow{"end_of_stream_ends_the_period", "", 0, false, "mxp", {0, 1}, Fill::none, std::nullopt}),
    [](const ::testing::TestParamInfo<FillRow>& info) { return std::string(info.param.name); });

TEST(ItemFlags, AFrameAloneIsAskedForItsPictureAndEnd) {
  struct Probe {
    bool end, term, frm, pic, eos;
    std::string asked;  // e(nd) t(erminal) f(rame) p(icture) s(peech end)
    // Appends the letter, then yields `v` through the comma operator, so `asked` logs each
    // question in call order.
    bool note(char c, bool v) { return asked += c, v; }
    bool stream_end() { return note('e', end); }
    bool terminal() { return note('t', term); }
    bool frame() { return note('f', frm); }
    bool picture() { return note('p', pic); }
    bool end_of_speech() { return note('s', eos); }
  };
  // Non-frame probes answer true for picture and end of speech, so false flags and a three-letter
  // log show item_flags never asked them.
  struct Row {
    const char* what;
    Probe probe;
    const char* asked;
    bool picture, end_of_speech;
  } rows[] = {
      {"end of the stream", {true, true, false, true, true, {}}, "etf", false, false},
      {"failure", {false, true, false, true, true, {}}, "etf", false, false},
      {"picture", {false, false, true, true, false, {}}, "etfps", true, false},
      {"marker", {false, false, true, false, true, {}}, "etfps", false, true},
  };
  for (Row& r : rows) {
    const ItemFlags f = item_flags(r.probe);
    EXPECT_EQ(r.probe.asked, r.asked) << r.what;
    EXPECT_EQ(f.stream_end, r.probe.end) << r.what;
    EXPECT_EQ(f.terminal, r.probe.term) << r.what;
    EXPECT_EQ(f.frame, r.probe.frm) << r.what;
    EXPECT_EQ(f.picture, r.picture) << r.what;
    EXPECT_EQ(f.end_of_speech, r.end_of_speech) << r.what;
  }
}

TEST(PlayoutReset, KeepsTheTerminalItemsInOrderAndTheSchedule) {
  const double due = 1.0;
  Clock c(z2(), due);
  Facts facts{kNoRun, {}};
  // Pictures 0 to 9, failure 10, pictures 11 to 15, end 16: 15 pictures held.
  feed(c, n(10) + "f" + n(5) + "x");
  EXPECT_EQ(held(c), 15);
  // Keeps 10 and 16, in order, with no pictures; the due time stays 1.0, so at 0.0 the wait is
  // 1.0.
  c.interrupted();
  EXPECT_EQ(held(c), 0);
  EXPECT_DOUBLE_EQ(*c.wait_s(0.0), due);
  // No picture is buffered, but a terminal item counts as an ended utterance, so playback starts;
  // 10 goes out and 16 ends the period.
  Clock::Period p = c.period(due, facts, need1);
  EXPECT_TRUE(p.started && p.ends);
  EXPECT_EQ(payloads(p), (std::vector<int>{10, 16}));
}

struct RoomChangeRow {
  long buffered, queued;
  bool is_open;
  Clock::Room change;
};

class PlayoutRoomChange : public ::testing::TestWithParam<RoomChangeRow> {};

TEST_P(PlayoutRoomChange, OnlyWhatDiffersFromTheEvent) {
  const RoomChangeRow& row = GetParam();
  Clock c(z2(50), 0.0);
  feed(c, n(static_cast<int>(row.buffered)) + "mx");  // markers and terminal items take no room
  EXPECT_EQ(c.room_change(row.queued, row.is_open), row.change);

  // Records what update_room does: no call for keep, exactly one otherwise.
  struct Event {
    bool set;
    std::string done;
    bool is_open() const { return set; }
    void open() { done += "open"; }
    void close() { done += "close"; }
  } room{row.is_open, {}};
  c.update_room(row.queued, room);
  EXPECT_EQ(room.done, row.change == Clock::Room::open ? "open" : row.change == Clock::Room::close ? "close" : "");
}

// Room is open while pictures plus queued stay below 50: 10+0 and 49+0 keep an open event, 49+1
// and 0+50 reach 50 and close it, 50+0 keeps a closed one, and 10+0 reopens one the producer
// closed.
INSTANTIATE_TEST_SUITE_P(Rows, PlayoutRoomChange,
                         ::testing::Values(RoomChangeRow{10, 0, true, Clock::Room::keep},
                                           RoomChangeRow{10, 0, false, Clock::Room::open},  // the producer closed it
                                           RoomChangeRow{49, 0, true, Clock::Room::keep},
                                           RoomChangeRow{49, 1, true, Clock::Room::close},
                                           RoomChangeRow{50, 0, false, Clock::Room::keep},
                                           RoomChangeRow{0, 50, true, Clock::Room::close}),
                         [](const ::testing::TestParamInfo<RoomChangeRow>& info) {
                           const RoomChangeRow& r = info.param;
                           return "buffered" + std::to_string(r.buffered) + "_queued" + std::to_string(r.queued) +
                                  (r.is_open ? "_open" : "_closed");
                         });

TEST(PlayoutRoomChange, OpensAgainAsPicturesGoOut) {
  Clock c(z2(37), 0.0);
  Facts facts{kNoRun, {}};
  feed(c, n(37));
  // 37 pictures reach the hold of 37, so an open event closes.
  EXPECT_EQ(c.room_change(0, true), Clock::Room::close);
  // 37 pictures pass the preroll of 36, so the first period starts and puts one picture out,
  // leaving 36.
  c.period(0.0, facts, need1);
  EXPECT_EQ(c.room_change(0, false), Clock::Room::open);
  EXPECT_EQ(c.room_change(1, true), Clock::Room::close);  // 36 held
}

struct PictureRow {
  const char* name;
  std::string before;  // played out in earlier periods
  int periods_before;
  std::string buffered;
  std::optional<int> engine;  // the engine's resting picture
  std::optional<int> picture;
  bool asks_engine;
};

class FillPicture : public ::testing::TestWithParam<PictureRow> {};

TEST_P(FillPicture, HoldRestingOrNothing) {
  const PictureRow& row = GetParam();
  Clock c(z2(), 0.0);
  Facts facts{kNoRun, {}};
  double t = 0.0;
  feed(c, row.before, 100);
  for (int i = 0; i < row.periods_before; ++i, t += kPeriod) c.period(t, facts, need1);
  feed(c, row.buffered);
  const Clock::Period p = c.period(t, facts, need1);
  int asked = 0;
  // fill_picture calls the lambda only for a resting fill, so `asked` shows whether the engine's
  // picture was wanted.
  const std::optional<int> got = Clock::fill_picture(p, [&] {
    ++asked;
    return row.engine;
  });
  EXPECT_EQ(got, row.picture);
  EXPECT_EQ(asked > 0, row.asks_engine);
}

// A first period that puts out a picture has no fill and asks nothing; a hold returns 135 without
// asking; after "pE" the rest takes the engine's 7, else falls back to 101; with nothing ever
// shown the fallback is empty too.
INSTANTIATE_TEST_SUITE_P(
    Rows, FillPicture,
    ::testing::Values(
        PictureRow{"a_picture_went_out_no_fill", "", 0, n(36), 7, std::nullopt, false},
        PictureRow{"playing_runs_dry_holds_the_last_picture_not_the_engines", n(36), 36, "", 7, 135, false},
        PictureRow{"resting_prefers_the_engines_picture", "pE", 2, "", 7, 7, true},
        PictureRow{"resting_without_an_engine_picture_shows_the_last_one", "pE", 2, "", std::nullopt, 101, true},
        PictureRow{"resting_with_nothing_ever_shown_shows_nothing", "", 0, "", std::nullopt, std::nullopt, true}),
    [](const ::testing::TestParamInfo<PictureRow>& info) { return std::string(info.param.name); });

struct PassRow {
  const char* name;
  std::string buffered;
  bool interrupted, stopping;
  std::vector<int> out;
  bool ends;
  long pictures_after;
};

class PlayoutPassStart : public ::testing::TestWithParam<PassRow> {};

TEST_P(PlayoutPassStart, ResetThenStop) {
  const PassRow& row = GetParam();
  Clock c(z2(), 0.0);
  feed(c, row.buffered);
  if (row.interrupted) c.interrupted();
  // Not stopping returns an empty Period; stopping runs stop() on what the optional interrupt
  // left.
  Clock::Period p = c.begin_pass(row.stopping);
  EXPECT_EQ(payloads(p), row.out);
  EXPECT_EQ(p.ends, row.ends);
  // Neither path of begin_pass chooses a fill.
  EXPECT_EQ(p.fill, Fill::none);
  EXPECT_EQ(held(c), row.pictures_after);
}

// "ppfx" forwards 2 and 3 and ends; "xfp" breaks at 0, so failure 1 is cleared with the buffer;
// "pfp" forwards 1 without an end and still empties everything; "ppe" has no terminal item, so
// stop() changes nothing and 2 pictures stay held; an interrupt first leaves only terminal items
// behind.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlayoutPassStart,
    ::testing::Values(PassRow{"interrupted_drops_the_frames_and_puts_nothing_out", "ppfx", true, false, {}, false, 0},
                      PassRow{"stopping_forwards_the_terminal_items", "ppfx", false, true, {2, 3}, true, 0},
                      PassRow{"stopping_forwards_nothing_after_the_end", "xfp", false, true, {0}, true, 0},
                      PassRow{"stopping_with_a_failure_without_end_empties", "pfp", false, true, {1}, false, 0},
                      PassRow{"interrupted_and_stopping", "pfpx", true, true, {1, 3}, true, 0},
                      PassRow{"stopping_without_a_terminal_item_paces_on", "ppe", false, true, {}, false, 2},
                      PassRow{"interrupted_and_stopping_with_nothing_terminal", "ppe", true, true, {}, false, 0}),
    [](const ::testing::TestParamInfo<PassRow>& info) { return std::string(info.param.name); });

TEST(PlayoutSchedule, AfterAStallTheScheduleLagsByTheCatchUp) {
  Clock c(z2(), 0.0);
  Facts facts{kNoRun, {}};
  // The first period, due at 0.0, moves the due time one period on, so at 0.0 the wait is kPeriod.
  c.period(0.0, facts, need1);
  EXPECT_DOUBLE_EQ(*c.wait_s(0.0), kPeriod);
  // Held up for 2 s: the schedule restarts 0.5 s behind real time, so the
  // next period is due at once (how many go back to back is advance_due's).
  const double now = 2.0 + kPeriod;
  c.period(now, facts, need1);
  EXPECT_EQ(c.wait_s(now), std::nullopt);
  EXPECT_NEAR(*c.wait_s(now - 1.0), 0.5, 1e-9);  // due at now - 0.5
}

}  // namespace
