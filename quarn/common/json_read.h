// Reading JSON: the one reader of the engine and the command-line program
// for every JSON file they take in (box parameter files, partitions files,
// number-array files, pipeline statistics and batch manifest lines).
//
// Texts are parsed by a JSON parser, so a key is only ever found where the
// document has a member of that name, never inside a string value.  Strings
// come back as the bytes the writers escaped: the writers copy bytes of 0x80
// and above unchanged, valid UTF-8 or not, and escape control bytes as
// \u00xx, so a string may hold any byte sequence and reads back exactly.
// Numbers are read as strtod reads them, so the inf and nan that a writer
// prints for a value that is not finite read back too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kubox_native {

// One parsed JSON value.  Objects keep their members in document order,
// repeated names included.
struct JsonValue {
    enum class Kind { null_value, boolean, number, string, array, object };
    Kind kind = Kind::null_value;
    bool boolean = false;
    double number = 0.0;
    // string: its bytes, escapes decoded; number: its text as written.
    std::string text;
    // object: member names; items[i] is the value of keys[i].
    std::vector<std::string> keys;
    // array: the elements; object: the member values.
    std::vector<JsonValue> items;
};

// Nesting deeper than this is refused as not JSON.
inline constexpr std::size_t kJsonMaxDepth = 512;

// The JSON value that makes up the whole text (white space around it
// allowed); nullopt when the text is not JSON.
std::optional<JsonValue> parse_json(const std::string& text);

// The JSON value at the start of the text (leading white space allowed);
// whatever follows it is not read.  nullopt when no JSON value starts there.
std::optional<JsonValue> parse_json_prefix(const std::string& text);

// The value of the first member named key; nullptr when value is not an
// object or has no such member.
const JsonValue* json_member(const JsonValue& value, const std::string& key);

// The first member named key when it holds a string (number), else
// default_value.
std::string json_string_member(const JsonValue& value, const std::string& key,
                               const std::string& default_value);
double json_number_member(const JsonValue& value, const std::string& key, double default_value);

// The first array in document order, value itself included; nullptr when
// there is none.
const JsonValue* first_json_array(const JsonValue& value);

// The numbers of a JSON array.  Throws "expected JSON number array" when
// value is not an array and "failed to parse JSON number array" when an
// element is not a number.
std::vector<double> json_number_array(const JsonValue& value);

// Scans the number list that opens at text[open_bracket] up to the first
// "]": blanks, tabs, line breaks and commas separate numbers, each number
// is read as strtod reads it.  Throws "expected JSON number array",
// "unterminated JSON number array" or "failed to parse JSON number array".
std::vector<double> parse_number_array_at(const std::string& text, std::size_t open_bracket);

// The numbers of a number-array file (prior and value logits) whose text
// is `text`: the first array of the JSON value at the start of the text.
// A text that is not JSON is scanned from its first "[" as hand-written
// lists are ([1,,2], [1 2] and [1, 2,] give 1 and 2).  Throws "expected
// JSON number array in: " + path when there is no array, and the messages
// of json_number_array and parse_number_array_at.
std::vector<double> number_array_from_text(const std::string& text, const std::string& path);

}  // namespace kubox_native
