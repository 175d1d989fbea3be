/*
 * Turns audio samples into 16-bit PCM, mixes multi-channel arrays down to mono, reverses the
 * channel order of pixels, and builds the ffmpeg command lines. For floats, mix_floats averages a
 * block with mix_down and passes it to to_pcm16, which clips each sample with sample_of; int16
 * input goes to mix_down with the output as its destination. On the ffmpeg side, listed_demuxers
 * parses the `-demuxers` listing and single_file_formats filters those names. ffmpeg_decode_argv
 * then passes the filtered list, along with the path as rewritten by ffmpeg_input_name.
 */
#include "open/intake.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <string_view>

#include "common/channels.h"
#include "common/text.h"

namespace halvane::open {

namespace {

template <class F>
int16_t sample_of(F v) {
  // v != v holds only for NaN, which becomes 0; infinities clip to ±1. The product stays in F, so
  // rounding can differ between float and double, and the cast truncates toward zero: -0.5 gives
  // -16383.5, then -16383.
  v = v != v ? F(0) : v < F(-1) ? F(-1) : v > F(1) ? F(1) : v;
  return static_cast<int16_t>(v * F(32767));
}

template <class F>
void to_pcm16(const F* src, size_t n, void* dst) {
  auto* out = static_cast<unsigned char*>(dst);
  for (size_t i = 0; i < n; ++i) {
    const int16_t s = sample_of(src[i]);
    // The sample is copied byte-wise in host order, so dst needs no int16_t alignment.
    std::memcpy(out + 2 * i, &s, 2);
  }
}

// The mean of each frame's channels (common/channels.h), a block at a time,
// then converted as a mono float array is: clipped after mixing.
template <class F>
void mix_floats(const void* src, size_t frames, size_t channels, ptrdiff_t frame_stride, ptrdiff_t channel_stride,
                unsigned char* out) {
  constexpr size_t kBlock = 4096;
  // The mean buffer is on the stack and sized to one block: 4096 doubles is 32 KiB, however many
  // frames there are.
  F mean[kBlock];
  const auto* in = static_cast<const unsigned char*>(src);
  for (size_t f = 0; f < frames; f += kBlock) {
    const size_t n = std::min(kBlock, frames - f);
    // Block f starts f * frame_stride bytes from src, so a negative stride walks backward; its
    // samples land at byte 2f of the output.
    mix_down<F>(in + static_cast<ptrdiff_t>(f) * frame_stride, n, channels, frame_stride, channel_stride, mean);
    to_pcm16(mean, n, out + 2 * f);
  }
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

void float_to_pcm16(const float* src, size_t n, void* dst) { to_pcm16(src, n, dst); }
void float_to_pcm16(const double* src, size_t n, void* dst) { to_pcm16(src, n, dst); }

void mix_to_pcm16(SampleType type, const void* src, size_t frames, size_t channels, ptrdiff_t frame_stride,
                  ptrdiff_t channel_stride, void* dst) {
  auto* out = static_cast<unsigned char*>(dst);
  switch (type) {
    case SampleType::int16: return mix_down<int16_t>(src, frames, channels, frame_stride, channel_stride, out);
    case SampleType::float32: return mix_floats<float>(src, frames, channels, frame_stride, channel_stride, out);
    case SampleType::float64: return mix_floats<double>(src, frames, channels, frame_stride, channel_stride, out);
  }
}

void pcm16_to_float(const void* src, size_t n, float* dst) {
  const auto* in = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) {
    int16_t s;
    std::memcpy(&s, in + 2 * i, 2);
    // Dividing by 32768 maps -32768 exactly to -1.0 and 32767 just under 1.0, which is not the
    // inverse of sample_of's scale of 32767.
    dst[i] = static_cast<float>(s) * (1.0f / 32768.0f);
  }
}

void reverse_channels(const uint8_t* src, ptrdiff_t row_stride, ptrdiff_t col_stride, ptrdiff_t chan_stride,
                      size_t height, size_t width, size_t channels, uint8_t* dst) {
  // Fast path for pixels of three adjacent bytes packed side by side: bytes 0 and 2 swap. Rows
  // still step by row_stride, so padded or reversed rows work.
  if (channels == 3 && chan_stride == 1 && col_stride == 3) {
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* s = src + static_cast<ptrdiff_t>(y) * row_stride;
      for (size_t x = 0; x < width; ++x, s += 3, dst += 3) {
        dst[0] = s[2];
        dst[1] = s[1];
        dst[2] = s[0];
      }
    }
    return;
  }
  // General path: output channel c is input channel channels-1-c, at any strides.
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* s = src + static_cast<ptrdiff_t>(y) * row_stride + static_cast<ptrdiff_t>(x) * col_stride;
      for (size_t c = 0; c < channels; ++c)
        *dst++ = s[static_cast<ptrdiff_t>(channels - 1 - c) * chan_stride];
    }
}

std::string ffmpeg_input_name(const std::string& path) {
  // scheme counts the leading run of scheme characters. If a ':' follows it, even at position 0 as
  // in ":a", ffmpeg would read the name as a URL. For example, "a b:c" stops at the space and is
  // kept unchanged.
  size_t scheme = 0;
  while (scheme < path.size() && is_scheme_char(path[scheme])) ++scheme;
  const std::string_view p(path);
  // "subfile," ends the scan at its comma (scheme is 7), so any ':' after it counts;
  // "subfile,a.wav" has none.
  const bool url = p == "-" || (scheme < p.size() && p[scheme] == ':') ||
                   (p.starts_with("subfile,") && p.find(':', scheme + 1) != std::string_view::npos);
  return url ? "./" + path : path;
}

bool reads_other_files(std::string_view demuxer) {
  static constexpr std::string_view kOthers[] = {
      "applehttp", "avisynth", "concat", "dash", "hls", "image2", "imf", "lavfi",
      "mlv",       "rtp",      "rtsp",   "sap",  "sdp", "vapoursynth", "vobsub"};
  return std::find(std::begin(kOthers), std::end(kOthers), demuxer) != std::end(kOthers);
}

std::vector<std::string> listed_demuxers(std::string_view listing) {
  // A heading ending in a line of dashes, one under each flag column, then
  // one line per format: a space, its flags (D: it demuxes), a space, its
  // name, its long name.
  std::vector<std::string> names;
  size_t flags = 0;
  while (!listing.empty()) {
    const size_t end = std::min(listing.find('\n'), listing.size());
    const std::string_view line = listing.substr(0, end);
    // On a last line with no newline, end equals the size, and the min keeps remove_prefix in
    // range.
    listing.remove_prefix(std::min(end + 1, listing.size()));
    const std::string_view bare = halvane::strip_ascii(line);
    if (!flags) {
      // Lines before the first all-dash line are heading. With no such line, nothing is listed, as
      // with "no table".
      if (!bare.empty() && bare.find_first_not_of('-') == std::string_view::npos) flags = bare.size();
      continue;
    }
    // The flags fill columns 1..flags after one space, and the name starts at flags + 2. With " DE
    // wav   WAV" and flags 2, the flags are "DE" and the name is "wav".
    if (line.size() <= flags + 2 || line.substr(1, flags).find('D') == std::string_view::npos) continue;
    const std::string_view rest = halvane::strip_ascii(line.substr(flags + 2));
    if (!rest.empty()) names.emplace_back(rest.substr(0, rest.find(' ')));
  }
  return names;
}

namespace {

// Whether `pred` holds for one of the names of a listed demuxer ("matroska,webm").
template <class Pred>
bool any_name(std::string_view entry, Pred pred) {
  for (std::string_view rest = entry; !rest.empty();) {
    // The last name has no comma, so comma becomes the remaining size, and the loop ends once it
    // is removed.
    const size_t comma = std::min(rest.find(','), rest.size());
    if (pred(rest.substr(0, comma))) return true;
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return false;
}

}  // namespace

bool lists_demuxer(const std::vector<std::string>& demuxers, std::string_view name) {
  return std::any_of(demuxers.begin(), demuxers.end(), [&](const std::string& entry) {
    return any_name(entry, [&](std::string_view n) { return n == name; });
  });
}

std::string single_file_formats(const std::vector<std::string>& demuxers) {
  std::string out;
  for (const std::string& entry : demuxers) {
    // If any name of an entry reads other files, the whole entry is dropped, so "image2,x" goes.
    if (entry.empty() || any_name(entry, reads_other_files)) continue;
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

bool format_refused(std::string_view err) { return err.find("Format not on whitelist") != std::string_view::npos; }

std::vector<std::string> ffmpeg_demuxers_argv(const std::string& program) {
  return {program, "-nostdin", "-hide_banner", "-demuxers"};
}

std::vector<std::string> ffmpeg_decode_argv(const std::string& program, const std::string& path,
                                            const std::string& formats) {
  // -ar and -ac make ffmpeg resample to kSampleRate mono; s16le written to "-" is raw 16-bit
  // little-endian on standard output.
  return {program, "-nostdin", "-loglevel", "error", "-format_whitelist", formats, "-i", ffmpeg_input_name(path),
          "-ar", std::to_string(kSampleRate), "-ac", "1", "-f", "s16le", "-"};
}

}  // namespace halvane::open
