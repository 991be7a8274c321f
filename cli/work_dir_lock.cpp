#include "cli/work_dir_lock.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

// flock, retried when a signal interrupts it; true when the lock was taken.
bool try_flock(int fd, int operation, int& error) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
}

}  // namespace

std::string work_dir_lock_path(const std::string& work_dir) {
  return kubox_native::path_join(work_dir, ".pipeline.lock");
}

std::string work_dir_in_use_message(const std::string& work_dir) {
  return "work directory in use by another run: " + work_dir;
}

WorkDirLock::WorkDirLock(const std::string& work_dir) {
  const std::string path = work_dir_lock_path(work_dir);
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("failed to lock work directory: " + path);
  int error = 0;
  if (try_flock(fd, LOCK_EX, error)) return;
  ::close(fd);
  fd = -1;
  if (error == EWOULDBLOCK) throw std::runtime_error(work_dir_in_use_message(work_dir));
  throw std::runtime_error("failed to lock work directory: " + path);
}

WorkDirLock::~WorkDirLock() {
  if (fd >= 0) ::close(fd);
}

bool work_dir_in_use(const std::string& work_dir) {
  const int fd = ::open(work_dir_lock_path(work_dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int error = 0;
  const bool free = try_flock(fd, LOCK_SH, error);
  // Released explicitly, not by the close: a child forked by another thread
  // meanwhile shares this open file, and would keep the lock until it execs
  // or ends, refusing the run that takes the directory next.
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  return !free && error == EWOULDBLOCK;
}

}  // namespace kubox_cli
