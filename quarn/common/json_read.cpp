// The JSON reader: nlohmann's parser behind a byte-level preparation pass.
//
// The parser takes UTF-8 text only, while the writers copy the bytes of a
// path unchanged, so a string in a manifest or a statistics file may hold
// bytes that are not UTF-8.  Before parsing, every string of the text is
// rewritten so that the parser accepts it and the original bytes can be
// told apart afterwards:
//   - a byte that does not begin a well-formed UTF-8 sequence becomes the
//     two escapes \u0000\u00xx (a NUL marker, then the byte's value);
//   - a NUL written as \u0000, or present raw, becomes \u0000\u0000;
//   - any other raw control byte becomes its own \u00xx escape.
// A NUL in a parsed string is therefore always a marker, and the pair it
// starts decodes to exactly one byte.  Every other escape (\u00e9 included)
// keeps its JSON meaning.
//
// Numbers are read as strtod reads them, as the number lists of hand-written
// files always were: the writers print a value that is not finite as inf or
// nan, and such a file must read back (the searches then refuse it, naming
// the file).  Outside strings, every word of letters, digits and "+-." other
// than true, false and null is handed to the parser as the string
// "\u0000#<word>" and converted back into a number; the word must be one
// number as a whole.
#include "quarn/common/json_read.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace kubox_native {
namespace {

using Json = nlohmann::json;

int byte_at(const std::string& text, std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
}

bool byte_in(int byte, int low, int high) { return byte >= low && byte <= high; }

// Length of the well-formed UTF-8 sequence (Unicode table 3-7, the
// parser's own rule) that starts at text[i], or 0 when none does.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    const int lead = byte_at(text, i);
    if (byte_in(lead, 0xC2, 0xDF)) return byte_in(byte_at(text, i + 1), 0x80, 0xBF) ? 2 : 0;
    if (byte_in(lead, 0xE0, 0xEF)) {
        const int low = lead == 0xE0 ? 0xA0 : 0x80;
        const int high = lead == 0xED ? 0x9F : 0xBF;
        return byte_in(byte_at(text, i + 1), low, high) && byte_in(byte_at(text, i + 2), 0x80, 0xBF)
                   ? 3
                   : 0;
    }
    if (byte_in(lead, 0xF0, 0xF4)) {
        const int low = lead == 0xF0 ? 0x90 : 0x80;
        const int high = lead == 0xF4 ? 0x8F : 0xBF;
        return byte_in(byte_at(text, i + 1), low, high) &&
                       byte_in(byte_at(text, i + 2), 0x80, 0xBF) &&
                       byte_in(byte_at(text, i + 3), 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

void append_unicode_escape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

const char kMarker[] = "\\u0000";

// A parsed string that begins with a NUL and "#" is a number word.
bool is_number_word(const std::string& text) {
    return text.size() >= 2 && text[0] == '\0' && text[1] == '#';
}

bool number_word_byte(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') || byte == '+' || byte == '-' || byte == '.';
}

// The text with its strings and number words rewritten as described at the
// top of the file.
std::string prepare_for_parser(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!in_string && number_word_byte(byte)) {
            std::size_t end = i;
            while (end < text.size() && number_word_byte(static_cast<unsigned char>(text[end]))) ++end;
            const std::string word = text.substr(i, end - i);
            if (word == "true" || word == "false" || word == "null") {
                out += word;
            } else {
                out += '"';
                out += kMarker;
                out += '#';
                out += word;
                out += '"';
            }
            i = end;
        } else if (!in_string || byte == '"') {
            if (byte == '"') in_string = !in_string;
            out += text[i++];
        } else if (byte == '\\') {
            if (text.compare(i, 6, kMarker) == 0) {
                out += kMarker;
                out += kMarker;
                i += 6;
            } else {
                // Copy the escape whole, so that an escaped quote or
                // backslash is not taken for the end of the string.
                out.append(text, i, 2);
                i += 2;
            }
        } else if (byte == 0) {
            out += kMarker;
            out += kMarker;
            ++i;
        } else if (byte < 0x20) {
            append_unicode_escape(out, byte);
            ++i;
        } else if (byte < 0x80) {
            out += text[i++];
        } else if (const std::size_t length = utf8_sequence_length(text, i); length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            out += kMarker;
            append_unicode_escape(out, byte);
            ++i;
        }
    }
    return out;
}

// Undoes the marker pairs of a parsed string; false for any other NUL,
// which is a number word where a member name belongs.
bool restore_bytes(std::string& value) {
    if (value.find('\0') == std::string::npos) return true;
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\0') {
            out += value[i];
            continue;
        }
        const int next = byte_at(value, i + 1);
        if (next == 0) {
            out += '\0';
            i += 1;
        } else if ((next == 0xC2 || next == 0xC3) && byte_in(byte_at(value, i + 2), 0x80, 0xBF)) {
            // U+0080 to U+00FF: the byte of that value.
            out += static_cast<char>(((next & 0x03) << 6) | (byte_at(value, i + 2) & 0x3F));
            i += 2;
        } else {
            return false;
        }
    }
    value = std::move(out);
    return true;
}

// Builds a JsonValue tree from the parser's events.
struct TreeBuilder {
    JsonValue root;
    std::vector<JsonValue*> open;  // containers being filled, innermost last

    JsonValue* add(JsonValue value) {
        if (open.empty()) {
            root = std::move(value);
            return &root;
        }
        // Growing the innermost container moves only its own elements,
        // never an open container.
        std::vector<JsonValue>& items = open.back()->items;
        items.push_back(std::move(value));
        return &items.back();
    }

    bool add_number(double number, std::string text) {
        JsonValue value;
        value.kind = JsonValue::Kind::number;
        value.number = number;
        value.text = std::move(text);
        add(std::move(value));
        return true;
    }

    bool open_container(JsonValue::Kind kind) {
        if (open.size() >= kJsonMaxDepth) return false;
        JsonValue value;
        value.kind = kind;
        open.push_back(add(std::move(value)));
        return true;
    }

    // One number, as a whole, as strtod reads it.
    bool number_word(const std::string& word) {
        const char* begin = word.c_str();
        char* end = nullptr;
        const double number = std::strtod(begin, &end);
        if (word.empty() || end != begin + word.size()) return false;
        return add_number(number, word);
    }

    bool null() {
        add(JsonValue{});
        return true;
    }
    bool boolean(bool flag) {
        JsonValue value;
        value.kind = JsonValue::Kind::boolean;
        value.boolean = flag;
        add(std::move(value));
        return true;
    }
    bool number_integer(Json::number_integer_t number) {
        return add_number(static_cast<double>(number), std::to_string(number));
    }
    bool number_unsigned(Json::number_unsigned_t number) {
        return add_number(static_cast<double>(number), std::to_string(number));
    }
    bool number_float(Json::number_float_t number, const Json::string_t& text) {
        return add_number(number, text);
    }
    bool string(Json::string_t& text) {
        if (is_number_word(text)) return number_word(text.substr(2));
        if (!restore_bytes(text)) return false;
        JsonValue value;
        value.kind = JsonValue::Kind::string;
        value.text = std::move(text);
        add(std::move(value));
        return true;
    }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open_container(JsonValue::Kind::object); }
    bool key(Json::string_t& name) {
        if (!restore_bytes(name)) return false;
        open.back()->keys.push_back(std::move(name));
        return true;
    }
    bool end_object() {
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open_container(JsonValue::Kind::array); }
    bool end_array() {
        open.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

std::optional<JsonValue> parse_prepared(const std::string& text, bool whole_text) {
    const std::string prepared = prepare_for_parser(text);
    TreeBuilder builder;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(prepared.begin(), prepared.end(), &builder,
                                 Json::input_format_t::json, whole_text);
    } catch (const nlohmann::detail::exception&) {
        parsed = false;
    }
    if (!parsed) return std::nullopt;
    return std::move(builder.root);
}

}  // namespace

std::optional<JsonValue> parse_json(const std::string& text) { return parse_prepared(text, true); }

std::optional<JsonValue> parse_json_prefix(const std::string& text) {
    return parse_prepared(text, false);
}

const JsonValue* json_member(const JsonValue& value, const std::string& key) {
    if (value.kind != JsonValue::Kind::object) return nullptr;
    for (std::size_t i = 0; i < value.keys.size(); ++i) {
        if (value.keys[i] == key) return &value.items[i];
    }
    return nullptr;
}

std::string json_string_member(const JsonValue& value, const std::string& key,
                               const std::string& default_value) {
    const JsonValue* member = json_member(value, key);
    if (member == nullptr || member->kind != JsonValue::Kind::string) return default_value;
    return member->text;
}

double json_number_member(const JsonValue& value, const std::string& key, double default_value) {
    const JsonValue* member = json_member(value, key);
    if (member == nullptr || member->kind != JsonValue::Kind::number) return default_value;
    return member->number;
}

const JsonValue* first_json_array(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::array) return &value;
    for (const JsonValue& item : value.items) {
        if (const JsonValue* found = first_json_array(item)) return found;
    }
    return nullptr;
}

std::vector<double> json_number_array(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::array) throw std::runtime_error("expected JSON number array");
    std::vector<double> numbers;
    numbers.reserve(value.items.size());
    for (const JsonValue& item : value.items) {
        if (item.kind != JsonValue::Kind::number) {
            throw std::runtime_error("failed to parse JSON number array");
        }
        numbers.push_back(item.number);
    }
    return numbers;
}

std::vector<double> parse_number_array_at(const std::string& text, std::size_t open_bracket) {
    if (open_bracket == std::string::npos || open_bracket >= text.size() ||
        text[open_bracket] != '[') {
        throw std::runtime_error("expected JSON number array");
    }
    const std::size_t close = text.find(']', open_bracket + 1);
    if (close == std::string::npos) throw std::runtime_error("unterminated JSON number array");
    std::vector<double> values;
    const char* base = text.c_str();
    std::size_t pos = open_bracket + 1;
    while (pos < close) {
        const char c = text[pos];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            ++pos;
            continue;
        }
        char* end = nullptr;
        const double value = std::strtod(base + pos, &end);
        const std::size_t consumed = static_cast<std::size_t>(end - (base + pos));
        if (consumed == 0 || pos + consumed > close) {
            throw std::runtime_error("failed to parse JSON number array");
        }
        values.push_back(value);
        pos += consumed;
    }
    return values;
}

std::vector<double> number_array_from_text(const std::string& text, const std::string& path) {
    if (const std::optional<JsonValue> document = parse_json_prefix(text)) {
        const JsonValue* array = first_json_array(*document);
        if (array == nullptr) throw std::runtime_error("expected JSON number array in: " + path);
        return json_number_array(*array);
    }
    const std::size_t open = text.find('[');
    if (open == std::string::npos) throw std::runtime_error("expected JSON number array in: " + path);
    return parse_number_array_at(text, open);
}

}  // namespace kubox_native
