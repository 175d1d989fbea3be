#include "open/ffmpeg_listing.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "common/text.h"
#include "open/child_process.h"
#include "open/intake.h"
#include "open/messages.h"

namespace halvane::open {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNeeded = "wav";

struct Answer {
  bool asking = true;  // by a thread of this process; `formats` once it is done
  std::string formats;
};

// The mutex is held only for a look at the map, never across a wait, so the
// fork handlers below take it without waiting for long: the map a child
// starts with is whole.
struct Known {
  std::mutex m;
  std::condition_variable answered;
  std::map<std::string, Answer> programs;
};

Known* g_known = nullptr;

Known& known() {
  static const bool ready = [] {
    g_known = new Known;  // never destroyed: a thread may still ask at exit
    ::pthread_atfork([] { g_known->m.lock(); }, [] { g_known->m.unlock(); },
                     [] {
                       // The askers were threads of the parent.
                       std::erase_if(g_known->programs, [](const auto& p) { return p.second.asking; });
                       new (&g_known->answered) std::condition_variable;
                       g_known->m.unlock();
                     });
    return true;
  }();
  (void)ready;
  return *g_known;
}

std::string first_line(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = halvane::strip_ascii(rest.substr(0, end));
    if (!line.empty()) return std::string(line);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return {};
}

std::string ask(const std::string& program, const StopCheck& stop, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  bool late = false;
  const StopCheck within = [&] {
    if (stop && stop()) return true;
    return late = Clock::now() >= deadline;
  };
  ChildOutput out;
  try {
    out = run_captured(ffmpeg_demuxers_argv(program), within, 20, kListingBytes, kErrorBytes);
  } catch (const Stopped&) {
    if (!late) throw;
    throw ListingUnread(program, listing_late(std::chrono::duration<double>(bound).count()));
  } catch (const OutputPastLimit&) {
    throw ListingUnread(program, listing_too_long(kListingBytes));
  }
  if (out.status != 0) throw ListingUnread(program, listing_failed(out.status, first_line(out.err.str())));
  const std::vector<std::string> demuxers = listed_demuxers(out.out.str());
  if (!lists_demuxer(demuxers, kNeeded)) throw ListingUnread(program, listing_lacks(kNeeded));
  return single_file_formats(demuxers);
}

}  // namespace

std::string single_file_formats_of(const std::string& program, const StopCheck& stop,
                                   std::chrono::milliseconds bound) {
  Known& k = known();
  std::unique_lock<std::mutex> lk(k.m);
  for (auto it = k.programs.find(program); it != k.programs.end(); it = k.programs.find(program)) {
    if (!it->second.asking) return it->second.formats;
    k.answered.wait_for(lk, std::chrono::milliseconds(20));
    lk.unlock();  // the check may take the interpreter lock: never with this one held
    stop_point(stop);
    lk.lock();
  }
  k.programs[program];
  lk.unlock();
  std::string formats;
  try {
    formats = ask(program, stop, bound);
  } catch (...) {
    lk.lock();
    k.programs.erase(program);
    k.answered.notify_all();
    throw;
  }
  lk.lock();
  Answer& a = k.programs[program];
  a = {false, formats};
  k.answered.notify_all();
  return formats;
}

}  // namespace halvane::open
