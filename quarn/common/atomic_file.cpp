#include "quarn/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kubox_files {
namespace {

// Owns a descriptor; closes it (once) unless released.
struct FdOwner {
  int fd = -1;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
  bool close_checked() {
    const int result = ::close(fd);
    fd = -1;
    return result == 0;
  }
};

bool write_all(int fd, const std::string& data) {
  const char* cursor = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, cursor, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    cursor += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string temporary_template(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".tmpXXXXXX";
}

// A symbolic link is written through: the file it names is replaced, the
// link stays.  A dangling or unresolvable link is replaced like a file.
std::string resolve_link(const std::string& path) {
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0 || !S_ISLNK(link_info.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

// Pipes, devices and the like cannot be replaced by a rename (and must not
// be: think of /dev/null); they are written in place.
bool write_in_place(const std::string& path, const std::string& content) {
  FdOwner file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (file.fd < 0) return false;
  const bool ok = write_all(file.fd, content);
  return file.close_checked() && ok;
}

bool replace_by_rename(const std::string& path, const std::string& content) {
  std::string temp = temporary_template(path);
  FdOwner file;
  file.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (file.fd < 0) return false;
  // mkstemp creates 0600.  A file that replaces another keeps that file's
  // permission bits; a new one gets the usual 0644 (reading the umask would
  // mean changing it, which is not thread-safe).
  struct stat existing {};
  const mode_t mode =
      ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : mode_t{0644};
  ::fchmod(file.fd, mode);

  const bool ok = write_all(file.fd, content) && ::fsync(file.fd) == 0;
  const bool closed = file.close_checked();
  if (!ok || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write) {
  if (path.empty()) return false;
  std::ostringstream buffer;
  write(buffer);  // may throw: nothing is on disk yet
  if (!buffer) return false;
  const std::string content = std::move(buffer).str();

  const std::string target = resolve_link(path);
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return write_in_place(target, content);
  }
  return replace_by_rename(target, content);
}

void write_file_atomically_or_throw(const std::string& path,
                                    const std::function<void(std::ostream&)>& write) {
  if (!write_file_atomically(path, write)) {
    throw std::runtime_error("failed to write file: " + path);
  }
}

}  // namespace kubox_files
