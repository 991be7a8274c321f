// Whole-file writes that never leave a truncated file behind: the content
// goes to a temporary file in the target's directory, is flushed and
// closed with every error checked, and only then renamed over the target.
// A symbolic link is written through (the file it names is replaced); a
// pipe or device is written in place, since it cannot be replaced.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace kubox_files {

// Writes the file through `write` (which fills the stream) and renames it
// into place.  Returns false, with the target untouched and no temporary
// file left, when opening, writing, closing or renaming fails, or when
// `write` throws (the exception is then rethrown after the clean-up).
bool write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write);

// As above, but a failure throws std::runtime_error with
// "failed to write file: " + path.
void write_file_atomically_or_throw(const std::string& path,
                                    const std::function<void(std::ostream&)>& write);

}  // namespace kubox_files
