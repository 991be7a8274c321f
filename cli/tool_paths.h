// Paths handed to an outside tool.  Every tool runs in a scratch directory
// of its own, so a relative path on its command line would be read from
// there: paths are made absolute against our own current directory first.
#pragma once

#include <string>

namespace kubox_cli {

// The path unchanged when it is absolute or empty; otherwise the current
// directory joined with it (a leading "./" dropped), naming the same file.
// Throws "cannot resolve relative path, the current directory is not
// available: " + path.
std::string absolute_path(const std::string& path);

// The program element of a command line: a name without a slash is left to
// the PATH search; a path with a slash is made absolute.
std::string tool_program_path(const std::string& program);

}  // namespace kubox_cli
