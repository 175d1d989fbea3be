/*
 * Text helpers modelled on Python: a strict UTF-8 check, whitespace stripping in ASCII and full
 * Unicode forms, float and int parsing by Python's grammar, repr-style quoting and a code-point
 * prefix. strip_py and utf8_prefix walk UTF-8 by its lead and continuation bit patterns and rely
 * on valid input. parse_py_float rebuilds a plain string without underscores for std::from_chars.
 * parse_py_int accumulates negatively so that INT64_MIN is reachable. The file also defines
 * OSError's constructor, whose message comes from strerror.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/errors.h"

namespace halvane {

OSError::OSError(int e, std::string file)
    : std::runtime_error(std::strerror(e)), err(e), filename(std::move(file)) {}


bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. 0x80 to 0xC1 (a stray continuation or an overlong
    // two-byte lead) and 0xF5 and above are invalid; 0xE2, for example, gives 3.
    const size_t len = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    // A lead byte in the last position has no second byte to check.
    if (len == 0 || i + 1 >= n) return false;
    // Overlong forms, surrogates and code points past U+10FFFF are ruled out
    // by the range of the second byte.
    const unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    // With lead 0xED the second byte may only be 0x80 to 0x9F, which excludes the surrogates
    // U+D800 to U+DFFF. With lead 0xF4 it is capped at 0x8F, which keeps the value at or below
    // U+10FFFF.
    const unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    // Bytes after the second need only have the 10xxxxxx form; cont also fails a sequence cut off
    // by the end of the text.
    for (size_t k = 2; k < len; ++k)
      if (!cont(i + k)) return false;
    i += len;
  }
  return true;
}

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Python's str.isspace() for a code point.
bool is_py_space(uint32_t c) {
  return (c >= 9 && c <= 13) || (c >= 28 && c <= 32) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point of valid UTF-8 starting at s[i]; returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // The mask 0x7F >> n keeps 5, 4 or 3 payload bits for n of 2, 3 or 4. Bytes C3 A9 give n 2 and
  // cp = 0x03 << 6 | 0x29 = 0xE9.
  cp = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}
}  // namespace

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so the byte 0xAB gives "ab".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void append_control_escape(std::string& out, unsigned char c) {
  if (c == '\n') out += "\\n";
  else if (c == '\r') out += "\\r";
  else out += {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
}

// The ASCII whitespace characters plus 0x1C to 0x1F, which Python's strip also removes.
static bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
         c == '\x1c' || c == '\x1d' || c == '\x1e' || c == '\x1f';
}

std::string_view strip_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view strip_py(std::string_view s) {
  size_t b = 0, e = s.size();
  uint32_t cp;
  while (b < e) {
    const size_t n = decode_at(s, b, cp);
    if (!is_py_space(cp)) break;
    b += n;
  }
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    decode_at(s, start, cp);
    if (!is_py_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::optional<double> parse_py_float(std::string_view text) {
  std::string_view s = strip_ascii(text);
  std::string clean;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // Only '-' is kept in clean; a '+' is dropped.
    if (s[i] == '-') clean += '-';
    ++i;
  }
  std::string rest(s.substr(i));
  std::string lower = rest;
  // ASCII-only lower-casing, so "InFinity" and "NAN" match.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "inf" || lower == "infinity")
    return clean.empty() ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  // A sign before nan still gives the same quiet NaN.
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits: one or more ASCII digits with single underscores between them.
  auto digits = [&](size_t& k) {
    const size_t start = k;
    while (k < rest.size()) {
      if (rest[k] >= '0' && rest[k] <= '9') {
        clean += rest[k++];
      } else if (rest[k] == '_' && k > start && k + 1 < rest.size() && rest[k + 1] >= '0' && rest[k + 1] <= '9' &&
                 rest[k - 1] != '_') {
        ++k;
      } else {
        break;
      }
    }
    return k > start;
  };
  size_t k = 0;
  // "1." has whole digits only and ".5" has fraction digits only; both pass, but "." alone has
  // neither and is refused below.
  const bool whole = digits(k);
  bool frac = false;
  if (k < rest.size() && rest[k] == '.') {
    clean += '.';
    ++k;
    frac = digits(k);
  }
  if (!whole && !frac) return std::nullopt;
  if (k < rest.size() && (rest[k] == 'e' || rest[k] == 'E')) {
    clean += 'e';
    ++k;
    if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) clean += rest[k++];
    // An exponent marker must be followed by digits, so "1e" and "1e+" are refused.
    if (!digits(k)) return std::nullopt;
  }
  // Surrounding space was already stripped, so any leftover such as " 2" in "1 2" or "x10" in
  // "0x10" fails here.
  if (k != rest.size()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (r.ptr != clean.data() + clean.size()) return std::nullopt;
  // from_chars reports out-of-range values instead of giving inf or 0; Python
  // gives the rounded result.
  if (r.ec == std::errc::result_out_of_range) v = std::strtod(clean.c_str(), nullptr);
  return v;
}

IntParse parse_py_int(std::string_view text, int64_t& out) {
  std::string_view s = strip_ascii(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is taken, so "-_1" is refused as well as "_1" and "1_".
  if (s.empty() || s.front() == '_' || s.back() == '_') return IntParse::invalid;
  // Accumulate as a negative number so INT64_MIN is reachable.
  int64_t acc = 0;
  bool overflow = false, prev_us = false;
  for (char c : s) {
    if (c == '_') {
      if (prev_us) return IntParse::invalid;
      prev_us = true;
      continue;
    }
    prev_us = false;
    if (c < '0' || c > '9') return IntParse::invalid;
    int d = c - '0';
    if (!overflow) {
      // acc*10 - d stays at or above INT64_MIN exactly when acc >= (INT64_MIN + d)/10, since that
      // division rounds toward zero, which for this negative value is up. Once overflow is set,
      // later characters are still checked, so "99…9x" is invalid rather than out_of_range.
      if (acc < (INT64_MIN + d) / 10) overflow = true;
      else acc = acc * 10 - d;
    }
  }
  if (overflow) return IntParse::out_of_range;
  if (!neg) {
    // The magnitude 9223372036854775808 fits only as a negative, so without '-' it is out of
    // range.
    if (acc == INT64_MIN) return IntParse::out_of_range;
    acc = -acc;
  }
  out = acc;
  return IntParse::ok;
}

std::string py_repr(std::string_view s) {
  bool has_sq = s.find('\'') != std::string_view::npos;
  bool has_dq = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double quote. With both
  // kinds present, single quotes are used and each inner single quote is escaped.
  char q = (has_sq && !has_dq) ? '"' : '\'';
  std::string r(1, q);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c == '\t') {
      r += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      append_control_escape(r, c);
    } else {
      r += static_cast<char>(c);
    }
  }
  r += q;
  return r;
}

std::string py_list_repr(const std::vector<std::string>& items) {
  std::string r = "[";
  for (size_t i = 0; i < items.size(); ++i) r += (i ? ", " : "") + py_repr(items[i]);
  return r + "]";
}

std::string_view utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  // Each step takes one lead byte plus the continuation bytes after it. An n above the count of
  // code points returns all of s, and n of 0 returns an empty view.
  for (size_t chars = 0; i < s.size() && chars < n; ++chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;  // continuation bytes
  }
  return s.substr(0, i);
}

}  // namespace halvane
