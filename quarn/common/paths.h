// Path, file and JSON text helpers shared by the engine, the stage commands
// and the pipeline.
#pragma once

#include <string>

namespace kubox_native {

// "" + f -> f; "d/" + f or "d\" + f -> d + f; otherwise d + "/" + f.
std::string path_join(const std::string& directory, const std::string& file);

// Creates one directory (mode 0777 less the umask); an existing entry of
// that name counts as success.  Throws "failed to create directory: " + path.
void mkdir_if_missing(const std::string& path);

// Creates the directory with all its parents.
void ensure_directories(const std::string& directory);

// The whole file, byte for byte.  Throws "failed to open file: " + path.
std::string read_text(const std::string& path);

// True for an existing regular file (after following links).
bool file_exists(const std::string& path);

// Body of a JSON string: quote, backslash, TAB, LF and CR get their short
// escapes, every other byte below 0x20 becomes \u00xx, so every line and
// file stays valid JSON.
std::string json_escape(const std::string& text);

}  // namespace kubox_native
