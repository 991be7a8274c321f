#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/common/json_read.h"
#include "quarn/common/paths.h"

namespace {

using kubox_native::JsonValue;

std::string every_byte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// Byte strings the writers may put between quotes: json_escape escapes
// the control bytes and copies everything else, UTF-8 or not.
std::vector<std::string> byte_samples() {
    return {
        "",
        "plain/path.obj",
        every_byte(),
        std::string("nul\0inside", 10),
        std::string("\0\0", 2),
        "\\u0000 as text",
        "\x80",                      // lone continuation byte
        "\xc0\xaf",                  // overlong
        "\xed\xa0\x80",              // surrogate
        "\xf5\x80\x80\x80",          // beyond U+10FFFF
        "\xf4\x90\x80\x80",          // beyond U+10FFFF
        "\xe2\x82",                  // cut short
        "\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // valid sequences
        "\xc2\x80\xc3\xbf",          // valid U+0080 and U+00FF
        std::string("\0\xc2\x80", 3),
        "mesh\"status\\\"x\x7f\xff",
        "a\xf5",
    };
}

TEST(JsonRead, StringsAndNamesReadBackTheBytesJsonEscapeWrote) {
    for (const std::string& sample : byte_samples()) {
        const std::string escaped = kubox_native::json_escape(sample);
        const std::optional<JsonValue> value =
            kubox_native::parse_json("{\"k\": \"" + escaped + "\", \"" + escaped + "\": 1}");
        ASSERT_TRUE(value.has_value()) << escaped;
        EXPECT_EQ(kubox_native::json_string_member(*value, "k", "<none>"), sample) << escaped;
        ASSERT_EQ(value->keys.size(), 2u);
        EXPECT_EQ(value->keys[1], sample) << escaped;
    }
}

// Escapes keep their JSON meaning: a code point is written as UTF-8, so
// only the bytes the writer escaped (below 0x20) come back as one byte.
// Raw control bytes, which JSON does not allow, read as themselves.
TEST(JsonRead, EscapesAndRawControlBytes) {
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {"\"\\u00e9\\u00E9\"", "\xc3\xa9\xc3\xa9"},
        {"\"\\u0080\\u00ff\"", "\xc2\x80\xc3\xbf"},
        {"\"\\u0000\\u001f\\u0001\"", std::string("\0\x1f\x01", 3)},
        {"\"\\ud83d\\ude00 \\u20ac\"", "\xf0\x9f\x98\x80 \xe2\x82\xac"},
        {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "/\b\f\n\r\t\"\\"},
        {std::string("\"a\tb\x01\0c\"", 8), std::string("a\tb\x01\0c", 6)},
    };
    for (const Case& c : cases) {
        const std::optional<JsonValue> value = kubox_native::parse_json(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(value->kind, JsonValue::Kind::string);
        EXPECT_EQ(value->text, c.value) << c.text;
    }
}

TEST(JsonRead, TextsThatAreNotJson) {
    const char* texts[] = {
        "",
        "   ",
        "{\"a\": 1",
        "{\"a\": 1,}",
        "[1,,2]",
        "[1 2]",
        "{a: 1}",
        "{\"a\": \"\\q\"}",
        "{\"a\": \"\\u12\"}",
        "{\"a\": \"\\ud800\"}",
        "{\"a\": 1} {\"b\": 2}",
        "{\"a\": \xff}",
        "[7-2]",
        "[1.5.3]",
        "[- 1]",
        "[abc]",
        "[True]",
        "[nulls]",
        "{inf: 1}",
        "{\"a\" 1}",
    };
    for (const char* text : texts) EXPECT_FALSE(kubox_native::parse_json(text).has_value()) << text;
    // The prefix form reads the first value and leaves what follows.
    EXPECT_TRUE(kubox_native::parse_json_prefix("{\"a\": 1} {\"b\": 2}").has_value());
    EXPECT_TRUE(kubox_native::parse_json_prefix(" [1] trailing").has_value());
    EXPECT_FALSE(kubox_native::parse_json_prefix("x [1]").has_value());
}

// Numbers read as strtod reads them, so values that are not finite, as
// the writers print them, read back; their text is kept as written.
TEST(JsonRead, NumbersAsStrtodReadsThem) {
    struct Case {
        const char* text;
        double number;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"0.10000000000000001", 0.1}, {"-2.5e1", -25.0}, {"2", 2.0},  {"1e999", inf},
        {"-inf", -inf},               {"Infinity", inf}, {"0x10", 16}, {"+1", 1.0},
        {".5", 0.5},                  {"-0", -0.0},      {"18446744073709551616", 18446744073709551616.0},
    };
    for (const Case& c : cases) {
        const std::optional<JsonValue> value = kubox_native::parse_json(std::string("[") + c.text + "]");
        ASSERT_TRUE(value.has_value()) << c.text;
        ASSERT_EQ(value->items.size(), 1u);
        EXPECT_EQ(value->items[0].kind, JsonValue::Kind::number);
        EXPECT_EQ(value->items[0].number, c.number) << c.text;
        EXPECT_EQ(value->items[0].text, c.text);
    }
    const std::optional<JsonValue> nan = kubox_native::parse_json("{\"v\": nan}");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(kubox_native::json_number_member(*nan, "v", 0.0)));
}

TEST(JsonRead, StructureAndLookups) {
    const std::optional<JsonValue> value = kubox_native::parse_json(
        " {\"s\": \"x\", \"n\": -2.5e1, \"u\": 18446744073709551615, \"i\": -3, \"t\": true,"
        " \"z\": null, \"o\": {\"s\": \"inner\", \"a\": [[1], 2]}, \"s\": \"again\"}\n");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->keys, (std::vector<std::string>{"s", "n", "u", "i", "t", "z", "o", "s"}));
    EXPECT_EQ(kubox_native::json_string_member(*value, "s", "d"), "x");  // first of a repeated name
    EXPECT_EQ(kubox_native::json_string_member(*value, "n", "d"), "d");
    EXPECT_EQ(kubox_native::json_string_member(*value, "missing", "d"), "d");
    EXPECT_EQ(kubox_native::json_number_member(*value, "n", 0.0), -25.0);
    EXPECT_EQ(kubox_native::json_number_member(*value, "s", 7.0), 7.0);
    EXPECT_EQ(kubox_native::json_member(*value, "u")->text, "18446744073709551615");
    EXPECT_EQ(kubox_native::json_member(*value, "n")->text, "-2.5e1");
    EXPECT_EQ(kubox_native::json_member(*value, "i")->number, -3.0);
    EXPECT_TRUE(kubox_native::json_member(*value, "t")->boolean);
    EXPECT_EQ(kubox_native::json_member(*value, "z")->kind, JsonValue::Kind::null_value);
    const JsonValue* inner = kubox_native::json_member(*value, "o");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(kubox_native::json_string_member(*inner, "s", "d"), "inner");
    const JsonValue* first = kubox_native::first_json_array(*value);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->items.size(), 2u);  // the array of "o", found before its own first element
    EXPECT_EQ(kubox_native::json_member(*first, "s"), nullptr);  // not an object
    EXPECT_EQ(kubox_native::first_json_array(inner->items[0]), nullptr);  // a string
}

TEST(JsonRead, NestingIsBounded) {
    const std::size_t limit = kubox_native::kJsonMaxDepth;
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(kubox_native::parse_json(nested(limit)).has_value());
    EXPECT_FALSE(kubox_native::parse_json(nested(limit + 1)).has_value());
    EXPECT_FALSE(kubox_native::parse_json(nested(100000)).has_value());
}

std::string error_of(const std::string& text) {
    try {
        kubox_native::number_array_from_text(text, "f.json");
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// A JSON text gives the first array of its document; a text that is not
// JSON is scanned as a hand-written list.
TEST(JsonRead, NumberArrayTexts) {
    struct Case {
        std::string text;
        std::vector<double> numbers;
    };
    const Case cases[] = {
        {"{\"name\": \"a[1]\", \"logits\": [2, 3]}", {2, 3}},
        {"{\"name\": \"]\", \"logits\": [0.5, -1e-3]} trailing", {0.5, -1e-3}},
        {"{\"shape\": {\"dims\": [3]}, \"logits\": [1, 2, 3]}", {3}},
        {"[]", {}},
        {"name [4,,5]", {4, 5}},
        {"[ 1, 2, ]", {1, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kubox_native::number_array_from_text(c.text, "f.json"), c.numbers) << c.text;
    }
    EXPECT_EQ(error_of("{\"name\": \"[1]\"}"), "expected JSON number array in: f.json");
    EXPECT_EQ(error_of("7"), "expected JSON number array in: f.json");
    EXPECT_EQ(error_of("[1, \"2\"]"), "failed to parse JSON number array");
    EXPECT_EQ(error_of("[[1, 2], [3]]"), "failed to parse JSON number array");
    EXPECT_EQ(error_of("no list"), "expected JSON number array in: f.json");
    EXPECT_EQ(error_of("[1, 2"), "unterminated JSON number array");
}

}  // namespace
