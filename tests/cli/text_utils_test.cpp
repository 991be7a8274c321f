/*
 * Checks the text helpers of the command-line layer: JSON string escaping and reading back one
 * top-level string member, 17-digit double formatting, CSV splitting, lowercasing, parent paths
 * and file existence. The round-trip test joins json_escape and json_string_value, so every output
 * of the first must be accepted by the second.
 */
#include "cli/text_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/cli/test_support.h"

namespace kubox_cli {
namespace {

TEST(JsonEscape, EscapesEveryControlByte) {
  EXPECT_EQ(json_escape("a\"b\\c\td"), "a\\\"b\\\\c\\td");
  EXPECT_EQ(json_escape("\n\r"), "\\n\\r");
  EXPECT_EQ(json_escape(std::string("x\x01y\x1f", 4)), "x\\u0001y\\u001f");
  // The explicit length keeps the NUL byte; without it the literal would stop there and give an
  // empty string.
  EXPECT_EQ(json_escape(std::string("\0", 1)), "\\u0000");
  EXPECT_EQ(json_escape("caf\xc3\xa9 \x7f"), "caf\xc3\xa9 \x7f");  // bytes >= 0x20 unchanged
}

TEST(JsonStringValue, ReadsBackWhatJsonEscapeWrites) {
  const std::string samples[] = {
      "plain/path.obj", "quote\"and\\backslash", "tab\tnew\nline\rcr",
      std::string("ctl\x01\x02\x1b end", 10), "", "unicode \xe2\x82\xac",
  };
  for (const std::string& sample : samples) {
    const std::string json = "{\"status\":\"ok\",\"path\":\"" + json_escape(sample) + "\"}";
    // A default that no sample equals tells a found empty value apart from a miss.
    EXPECT_EQ(json_string_value(json, "path", "dflt"), sample) << json;
  }
}

TEST(JsonStringValue, ReadsTheMemberOfTheObject) {
  const std::string json = R"({"status":"success","count":3,"name":"x"})";
  EXPECT_EQ(json_string_value(json, "status", "d"), "success");
  EXPECT_EQ(json_string_value(json, "stat", "d"), "d");   // names match whole
  // Only string values are returned, so a number member gives the default.
  EXPECT_EQ(json_string_value(json, "count", "d"), "d");  // not a string
  EXPECT_EQ(json_string_value(R"({"a":"open)", "a", "d"), "d");
  EXPECT_EQ(json_string_value(R"({"a":"x\"y"})", "a", "d"), "x\"y");
  EXPECT_EQ(json_string_value(R"({"a":"\u20ac\u00e9"})", "a", "d"), "\xe2\x82\xac\xc3\xa9");
  EXPECT_EQ(json_string_value(R"({"a":"\u00"})", "a", "d"), "d");  // not JSON
  EXPECT_EQ(json_string_value(R"({"a":"\q"})", "a", "d"), "d");
  EXPECT_EQ(json_string_value(R"(["status","success"])", "status", "d"), "d");
}

// A key's value is found only where the object has a member of that name:
// names and quotes inside values, nested objects and repeated names do not
// mislead it.
TEST(JsonStringValue, KeysOnlyWhereTheObjectHasThem) {
  struct Case {
    std::string json;
    std::string key;
    std::string value;
  };
  // Traps in order: a key name inside a value, escaped quotes inside a value, a nested object, an
  // array holding the name, and a repeated name, where the first wins. Then come a raw byte above
  // 0x7f, an empty value, blanks around the object, and text after it, which rejects the whole
  // input.
  const Case cases[] = {
      {R"j({"mesh_id":"status","input":")","status":"success"})j", "status", "success"},
      {R"({"input":"a\"status\":\"x","status":"failed"})", "status", "failed"},
      {R"({"input":"in/\"pipeline_execution","pipeline_execution":"in_process"})", "pipeline_execution",
       "in_process"},
      {R"({"input":"x\"stats_path","stats_path":"/w/s.json"})", "stats_path", "/w/s.json"},
      {R"({"a":{"status":"nested"},"status":"top"})", "status", "top"},
      {R"({"a":{"status":"nested"}})", "status", "<none>"},
      {R"({"a":["status","x"],"b":"status"})", "status", "<none>"},
      {R"({"status":"first","status":"second"})", "status", "first"},
      {"{\"a\":\"c\",\"b\":\"\",\"c\":\"\xf5\"}", "c", "\xf5"},
      {"{\"a\":\"c\",\"b\":\"\",\"c\":\"\xf5\"}", "b", ""},
      {R"( {"k" : "v"} )", "k", "v"},
      {R"({"k":"v"} trailing)", "k", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string_value(c.json, c.key, "<none>"), c.value) << c.json;
}

TEST(FormatDouble, SeventeenSignificantDigits) {
  // The expected strings are what printf's %.17g gives. Trailing zeros drop, so 0.002 stays short
  // while 0.1 shows its binary error, and values below 1e-4 take exponent form.
  EXPECT_EQ(format_double(0.002), "0.002");
  EXPECT_EQ(format_double(0.1), "0.10000000000000001");
  EXPECT_EQ(format_double(2.0), "2");
  EXPECT_EQ(format_double(1e-5), "1.0000000000000001e-05");
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "inf");
}

TEST(TextRoutines, SplitLowercaseParent) {
  // Fields are trimmed of blanks, and empty ones are dropped.
  EXPECT_EQ(split_csv(" a,  , b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_csv("").empty());
  EXPECT_TRUE(split_csv(",").empty());
  // Only ASCII letters change; the two bytes of the UTF-8 letter stay as they are.
  EXPECT_EQ(lowercase_copy("AbC-\xc3\x89"), "abc-\xc3\x89");
  // The parent is cut at the last slash or backslash. A root keeps its separator, a trailing
  // separator is the one removed, and a doubled one leaves its twin behind. No separator at all
  // gives an empty string.
  const std::pair<std::string, std::string> parents[] = {
      {"file.obj", ""}, {"/x", "/"}, {"\\x", "\\"}, {"dir/sub/file.obj", "dir/sub"},
      {"a/b/", "a/b"},  {"a//b", "a/"},
  };
  for (const auto& [path, parent] : parents) EXPECT_EQ(parent_path(path), parent) << path;
}

TEST(TextRoutines, FileExistsForAnyKindOfFile) {
  kubox_cli_test::TempDir dir;
  // A directory counts as existing, and an empty path never does.
  EXPECT_TRUE(file_exists(dir.path));
  EXPECT_FALSE(file_exists(""));
  EXPECT_FALSE(file_exists(dir.file("missing")));
  kubox_cli_test::write_file(dir.file("f"), "x");
  EXPECT_TRUE(file_exists(dir.file("f")));
}

}  // namespace
}  // namespace kubox_cli
