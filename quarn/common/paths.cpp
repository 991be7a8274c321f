/*
 * Small filesystem and text helpers built on POSIX stat and mkdir and on standard streams: joining
 * a directory and a file name, creating a directory chain one prefix at a time, reading a whole
 * file into a string, testing for a regular file, and escaping text for the inside of a JSON
 * string. The functions keep no shared state; ensure_directories is built on mkdir_if_missing.
 * Every failure is thrown as std::runtime_error with the path in the message.
 */
#include "quarn/common/paths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kubox_native {

std::string path_join(const std::string& directory, const std::string& file) {
    if (directory.empty()) return file;
    const char last = directory.back();
    // Both separators are accepted, so "out\" + "a.txt" gives "out\a.txt" and no "/" is added.
    if (last == '/' || last == '\\') return directory + file;
    return directory + "/" + file;
}

void mkdir_if_missing(const std::string& path) {
    if (path.empty()) return;
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return;
    throw std::runtime_error("failed to create directory: " + path);
}

void ensure_directories(const std::string& directory) {
    if (directory.empty()) return;
    std::string prefix;
    prefix.reserve(directory.size());
    for (const char c : directory) {
        prefix.push_back(c);
        if ((c == '/' || c == '\\') && prefix.size() > 1) mkdir_if_missing(prefix);
    }
    mkdir_if_missing(directory);
}

std::string read_text(const std::string& path) {
    // A directory opens as a stream on Linux and reads as empty text.
    struct stat info {};
    // If stat fails, is_directory stays false and the stream open alone decides whether the path
    // is readable.
    const bool is_directory = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    std::ifstream in(path, std::ios::binary);
    if (is_directory || !in) throw std::runtime_error("failed to open file: " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only badbit counts as an error here; running into end of file is how the read normally
    // stops.
    if (in.bad()) throw std::runtime_error("failed to read file: " + path);
    return text;
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string json_escape(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
            }
        }
    }
    return out;
}

}  // namespace kubox_native
