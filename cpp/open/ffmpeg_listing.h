// The formats an ffmpeg program may read a file as (intake.h's allow-list),
// asked of the program (`-demuxers`) once per process and program, and kept.
//
// The listing is read within bounds: what it writes (kListingBytes, and the
// start of its standard error), how long it takes (the caller's bound), and
// what it says: a listing that names no demuxer, or not wav, which every
// decode may need, is no listing.
//
// Thread contract: any thread, several at a time; a caller that finds the
// program being asked by another thread waits for its answer, its own `stop`
// looked at meanwhile. A forked child keeps the answers its parent had, and
// asks again for those still being asked at the fork.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "common/fs.h"

namespace halvane::open {

// It takes about 60 ms.
inline constexpr int kListingSeconds = 5;
inline constexpr size_t kListingBytes = size_t{1} << 20;  // ffmpeg 5's is 20 KB

// The program's formats could not be had; `reason` is one of messages.h's
// listing texts. Not kept: the next decode asks again.
struct ListingUnread : std::exception {
  std::string program, reason;
  ListingUnread(std::string p, std::string r) : program(std::move(p)), reason(std::move(r)) {}
  const char* what() const noexcept override { return reason.c_str(); }
};

// The allow-list of the ffmpeg at `program` (an absolute path, as
// find_program gives it). Throws ListingUnread, Stopped when `stop` asks for
// it (the listing killed and reaped), and OSError when the program cannot be
// started.
std::string single_file_formats_of(const std::string& program, const StopCheck& stop,
                                   std::chrono::milliseconds bound);

}  // namespace halvane::open
