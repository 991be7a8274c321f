// Text and JSON helpers of the command-line program.  The program writes its
// JSON by hand and reads back only values it wrote itself.
#pragma once

#include <string>
#include <vector>

namespace kubox_cli {

// Body of a JSON string (no surrounding quotes): TAB, LF, CR, quote and
// backslash get their short escapes, every other byte below 0x20 becomes
// \u00XX; all other bytes are copied unchanged.
std::string json_escape(const std::string& text);

// General format with 17 significant digits (0.1 -> 0.10000000000000001).
std::string format_double(double value);

// String value of the first "key" in json_text (see the .cpp for the exact
// scan); default_value when the key, the colon, or a closed string value is
// missing.  Decodes \n \t \r \uXXXX (code points below 0x100) and takes any
// other escaped character literally.
std::string json_string_value(const std::string& json_text, const std::string& key,
                              const std::string& default_value);

// Number after the first "key" at or after byte `start`; default_value when
// the key, the colon or a number is missing.
double json_number_value_after(const std::string& json_text, const std::string& key,
                               std::size_t start, double default_value);

// Comma-separated items, trimmed, empty items dropped.
std::vector<std::string> split_csv(const std::string& text);

// ASCII lower-case copy.
std::string lowercase_copy(const std::string& text);

// Everything before the last "/" or "\\"; "" without one; the separator
// itself when it is the first character.
std::string parent_path(const std::string& path);

// stat() succeeds on the path (any kind of file, links followed); false for
// the empty path.
bool file_exists(const std::string& path);

}  // namespace kubox_cli
