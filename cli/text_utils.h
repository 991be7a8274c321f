// Text and JSON helpers of the command-line program.  The program writes its
// JSON by hand; it reads JSON through the shared reader (quarn/common/json_read.h).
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

// String value of the member `key` of the JSON object json_text (its first
// member of that name); default_value when the text is not a JSON object or
// the member is missing or not a string.  Escapes are decoded, and the
// bytes json_escape copied or escaped come back exactly.
std::string json_string_value(const std::string& json_text, const std::string& key,
                              const std::string& default_value);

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
