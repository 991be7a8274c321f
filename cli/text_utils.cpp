#include "cli/text_utils.h"

#include "quarn/common/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace kubox_cli {

std::string json_escape(const std::string& text) { return kubox_native::json_escape(text); }

std::string format_double(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  return out.str();
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string json_string_value(const std::string& json_text, const std::string& key,
                              const std::string& default_value) {
  const std::string needle = "\"" + key + "\"";
  const std::size_t key_pos = json_text.find(needle);
  if (key_pos == std::string::npos) return default_value;
  const std::size_t colon = json_text.find(':', key_pos + needle.size());
  if (colon == std::string::npos) return default_value;
  const std::size_t open = json_text.find('"', colon + 1);
  if (open == std::string::npos) return default_value;

  std::string value;
  for (std::size_t i = open + 1; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i >= json_text.size()) break;
    const char escaped = json_text[i];
    if (escaped == 'n') {
      value += '\n';
    } else if (escaped == 't') {
      value += '\t';
    } else if (escaped == 'r') {
      value += '\r';
    } else if (escaped == 'u' && i + 4 < json_text.size()) {
      // \u00XX below 0x80 is the byte itself (json_escape writes control
      // bytes this way); other code points keep the letter u literally.
      int code = 0;
      bool hex = true;
      for (std::size_t k = 1; k <= 4; ++k) {
        const int digit = hex_digit(json_text[i + k]);
        if (digit < 0) {
          hex = false;
          break;
        }
        code = code * 16 + digit;
      }
      if (hex && code < 0x80) {
        value += static_cast<char>(code);
        i += 4;
      } else {
        value += 'u';
      }
    } else {
      value += escaped;
    }
  }
  return default_value;  // no closing quote
}

double json_number_value_after(const std::string& json_text, const std::string& key,
                               std::size_t start, double default_value) {
  const std::string needle = "\"" + key + "\"";
  const std::size_t key_pos = json_text.find(needle, start);
  if (key_pos == std::string::npos) return default_value;
  const std::size_t colon = json_text.find(':', key_pos + needle.size());
  if (colon == std::string::npos) return default_value;
  const char* begin = json_text.c_str() + colon + 1;
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin) return default_value;
  return value;
}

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
