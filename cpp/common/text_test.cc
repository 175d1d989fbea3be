/*
 * Checks the Python-style parsers and quoting against literal cases: the grammar and 64-bit bounds
 * of parse_py_int, quote choice and escaping in py_repr, and parse_py_float applied after
 * strip_py.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

using halvane::IntParse;
using halvane::parse_py_int;

TEST(PyInt, AcceptsPythonGrammar) {
  int64_t v = 0;
  EXPECT_EQ(parse_py_int(" 42\n", v), IntParse::ok);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(parse_py_int("-1_000", v), IntParse::ok);
  EXPECT_EQ(v, -1000);
  EXPECT_EQ(parse_py_int("+7", v), IntParse::ok);
  EXPECT_EQ(v, 7);
  // Both ends of the int64 range parse; the negative end is reachable only through negative
  // accumulation.
  EXPECT_EQ(parse_py_int("-9223372036854775808", v), IntParse::ok);
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_EQ(parse_py_int("9223372036854775807", v), IntParse::ok);
  EXPECT_EQ(v, INT64_MAX);
}

TEST(PyInt, RejectsMalformedAndOutOfRange) {
  int64_t v = 0;
  for (const char* bad : {"", " ", "1__0", "_1", "1_", "4.0", "0x10", "--1", "1 2", "+"})
    EXPECT_EQ(parse_py_int(bad, v), IntParse::invalid) << bad;
  // One past either end reports out_of_range, which is kept distinct from invalid.
  EXPECT_EQ(parse_py_int("9223372036854775808", v), IntParse::out_of_range);
  EXPECT_EQ(parse_py_int("-9223372036854775809", v), IntParse::out_of_range);
  EXPECT_EQ(parse_py_int("99999999999999999999999", v), IntParse::out_of_range);
}

TEST(PyInt, ReprQuotesLikePython) {
  EXPECT_EQ(halvane::py_repr("abc"), "'abc'");
  EXPECT_EQ(halvane::py_repr("it's"), "\"it's\"");
  EXPECT_EQ(halvane::py_repr("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(halvane::py_repr("x\ny\\"), "'x\\ny\\\\'");
  EXPECT_EQ(halvane::py_repr(std::string_view("\x01", 1)), "'\\x01'");
}

TEST(PyFloat, ParsesAsFloatDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, std::optional<double>> rows[] = {
      {"\u3000 2.5\n", 2.5}, {"1_000.5", 1000.5}, {"-.5e1", -5.0}, {"+InFinity", inf}, {"1e400", inf},
      {"1.", 1.0},             {"", {}},            {"1__0", {}},    {".", {}},          {"1e", {}}};
  for (const auto& [text, want] : rows) EXPECT_EQ(halvane::parse_py_float(halvane::strip_py(text)), want) << text;
  EXPECT_TRUE(std::isnan(*halvane::parse_py_float(" NaN ")));
}
