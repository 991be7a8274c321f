/*
 * Text, JSON and file helpers for the command-line program. Escaping and JSON parsing go through
 * the shared JSON code. Splitting, lower-casing, path trimming and the existence check work
 * directly on strings or call stat().
 */
#include "cli/text_utils.h"

#include "quarn/common/json_read.h"
#include "quarn/common/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <sstream>

namespace kubox_cli {

std::string json_escape(const std::string& text) { return kubox_native::json_escape(text); }

std::string format_double(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  return out.str();
}

std::string json_string_value(const std::string& json_text, const std::string& key,
                              const std::string& default_value) {
  const std::optional<kubox_native::JsonValue> document = kubox_native::parse_json(json_text);
  if (!document) return default_value;
  return kubox_native::json_string_member(*document, key, default_value);
}

// The loop runs while start <= size, so the piece after the last comma is read too; blank pieces
// are dropped. For example, " a, b,,c," gives ["a","b","c"], and "" gives an empty list.
std::vector<std::string> split_csv(const std::string& text) {
  static constexpr const char* kBlanks = " \t\n\v\f\r";
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(start, comma - start);
    const std::size_t first = piece.find_first_not_of(kBlanks);
    if (first != std::string::npos) {
      const std::size_t last = piece.find_last_not_of(kBlanks);
      items.push_back(piece.substr(first, last - first + 1));
    }
    start = comma + 1;
  }
  return items;
}

std::string lowercase_copy(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A path ending in a separator keeps everything before that last separator. For example, "a/b/c"
// gives "a/b", "/a" gives "/", "a\\b" gives "a", and "file" gives "".
std::string parent_path(const std::string& path) {
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return std::string();
  if (sep == 0) return path.substr(0, 1);
  return path.substr(0, sep);
}

bool file_exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace kubox_cli
