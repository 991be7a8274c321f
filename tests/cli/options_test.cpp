/*
 * Tests the command-line helpers. arg_value and has_flag scan the words after the command word,
 * pairing each option with the word that follows it, so a value is never taken for an option.
 * parse_real and parse_count convert the longest numeric prefix and reject text with none.
 * resolve_thread_count turns thread text into a count bounded by a limit. Args builds argc and
 * argv from a word list.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "tests/cli/test_support.h"

namespace kubox_cli {
namespace {

using kubox_cli_test::Args;

TEST(ArgValue, LooksUpOptionPositionsOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string expected;
  };
  // The first occurrence wins, and an empty value is returned as given rather than replaced by the
  // default.
  const Case cases[] = {
      {{"obj-info", "--input"}, "--input", "dflt"},                  // trailing name has no value
      {{"obj-info", "--input", "a", "--input", "b"}, "--input", "a"},  // first wins
      {{"obj-info", "--input", "--output", "x"}, "--input", "--output"},
      // The value of --input is not taken for the option --output.
      {{"obj-info", "--input", "--output", "x"}, "--output", "dflt"},
      {{"obj-info", "--input", ""}, "--input", ""},
      // The command word is never a name.
      {{"--input", "x"}, "--input", "dflt"},
      // Flags take no value, so the option after them is found.
      {{"merge", "--no_tilted", "--msh", "m.msh"}, "--msh", "m.msh"},
      {{"merge", "--msh", "m.msh", "--all_pairs"}, "--msh", "m.msh"},
      // A value equal to a searched name is skipped with its option.
      {{"run-batch", "--mesh_id", "--jobs", "--jobs", "4"}, "--jobs", "4"},
      // A stray word (here a value given to a flag) does not shift the options after it.
      {{"run-pipeline", "--reuse_existing", "true", "--mcts_iter", "5"}, "--mcts_iter", "5"},
      {{"run-pipeline", "stray", "--mcts_iter", "5"}, "--mcts_iter", "5"},
  };
  for (const Case& c : cases) {
    Args args(c.args);
    EXPECT_EQ(arg_value(args.argc(), args.argv(), c.name, "dflt"), c.expected)
        << c.name << " in case starting " << c.args.front() << " " << c.args.size();
  }
}

// A word right after an option is its value even if it looks like a flag, as with --prefix
// --split_on_usemtl. The same argv returns that word from arg_value below. Flags such as
// --reuse_existing are still found when followed by a stray word.
TEST(HasFlag, IgnoresValuesThatLookLikeFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;
    bool expected;
  };
  const Case cases[] = {
      {{"split-obj-parts", "--split_on_usemtl"}, "--split_on_usemtl", true},
      {{"split-obj-parts", "--input", "a", "--split_on_usemtl"}, "--split_on_usemtl", true},
      {{"split-obj-parts", "--prefix", "--split_on_usemtl"}, "--split_on_usemtl", false},
      {{"run-batch", "--mesh_id", "--reuse_existing"}, "--reuse_existing", false},
      {{"--reuse_existing"}, "--reuse_existing", false},  // position 1 is the command
      {{"merge", "--tilted", "--no_tilted"}, "--no_tilted", true},
      {{"run-pipeline", "--reuse_existing", "true", "--mcts_iter", "5"}, "--reuse_existing", true},
      {{"run-pipeline", "--input", "a", "--reuse_existing"}, "--reuse_existing", true},
  };
  for (const Case& c : cases) {
    Args args(c.args);
    EXPECT_EQ(has_flag(args.argc(), args.argv(), c.flag), c.expected) << c.flag;
  }
  Args prefixed({"split-obj-parts", "--prefix", "--split_on_usemtl"});
  EXPECT_EQ(arg_value(prefixed.argc(), prefixed.argv(), "--prefix", "part"), "--split_on_usemtl");
}

// Trailing text is ignored and leading blanks and a plus sign are accepted. "0x10" gives 16, "inf"
// gives infinity, and the largest 64-bit value still fits.
TEST(NumberConversion, TakesTheLongestPrefix) {
  EXPECT_DOUBLE_EQ(parse_real("0.5x"), 0.5);
  EXPECT_DOUBLE_EQ(parse_real("  -2e3"), -2000.0);
  EXPECT_DOUBLE_EQ(parse_real("0x10"), 16.0);
  EXPECT_TRUE(std::isinf(parse_real("inf")));
  EXPECT_EQ(parse_count("42abc"), 42u);
  EXPECT_EQ(parse_count(" +7"), 7u);
  EXPECT_EQ(parse_count("18446744073709551615"), 18446744073709551615ull);
}

// Text without a number fails as invalid, while out-of-range values fail with a separate message.
// Negative counts are refused even after blanks, and the message repeats the text verbatim, so "
// -8" shows two spaces.
TEST(NumberConversion, RefusesTextsWithoutANumber) {
  struct Case {
    bool count;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {false, "abc", "invalid number: abc"},
      {false, "", "invalid number: "},
      {false, "1e999", "number out of range: 1e999"},
      {true, "abc", "invalid count: abc"},
      {true, "-1", "invalid count: -1"},  // never wrapped to 2^64 - 1
      {true, " -8", "invalid count:  -8"},
      {true, "18446744073709551616", "count out of range: 18446744073709551616"},
  };
  for (const Case& c : cases) {
    try {
      if (c.count) {
        parse_count(c.text);
      } else {
        parse_real(c.text);
      }
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(ResolveThreadCount, FollowsTextLimitAndFallback) {
  // hardware_concurrency may report 0, so the expected hardware count uses 1 in that case.
  const unsigned hw = std::thread::hardware_concurrency();
  const std::uint64_t hardware = hw == 0 ? 1 : hw;
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::uint64_t fallback;
    std::uint64_t expected;
  };
  // Empty text uses the fallback, raised to at least 1 and capped by a nonzero limit. "auto" in
  // any letter case and "0" use the hardware count. Explicit numbers are capped by the limit, and
  // a limit of 0 means no cap.
  const Case cases[] = {
      {"", 0, 1, 1},
      {"", 3, 0, 1},  // fallback 0 raised to 1
      {"", 2, 5, 2},  // fallback capped by the limit
      {"auto", 0, 1, hardware},
      {"AuTo", 0, 1, hardware},
      {"0", 0, 1, hardware},
      {"00", 0, 1, 1},
      {"8", 3, 1, 3},
      {"8", 0, 1, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_thread_count(c.text, c.limit, c.fallback), c.expected) << c.text;
  }
  EXPECT_THROW(resolve_thread_count("many", 0, 1), std::runtime_error);
  EXPECT_THROW(resolve_thread_count("-2", 0, 1), std::runtime_error);
}

}  // namespace
}  // namespace kubox_cli
