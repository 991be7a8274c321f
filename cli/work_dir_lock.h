// The lock of a pipeline work directory: a run holds it for its whole
// length, so that two runs never work in one directory at once.  It is a
// lock file inside the directory taken with flock, which the kernel releases
// when the holder dies, however it dies: a crash never leaves a stale lock.
#pragma once

#include <string>

namespace kubox_cli {

// <work_dir>/.pipeline.lock
std::string work_dir_lock_path(const std::string& work_dir);

// "work directory in use by another run: " + work_dir
std::string work_dir_in_use_message(const std::string& work_dir);

// Holds the lock of an existing work directory until destroyed.  Throws
// work_dir_in_use_message when another run holds it, and
// "failed to lock work directory: " + lock path when the lock file cannot be
// opened or locked.  The descriptor is close-on-exec: children never hold
// the lock.
struct WorkDirLock {
  int fd = -1;
  explicit WorkDirLock(const std::string& work_dir);
  ~WorkDirLock();
  WorkDirLock(const WorkDirLock&) = delete;
  WorkDirLock& operator=(const WorkDirLock&) = delete;
};

// Whether a run holds the lock of work_dir right now.  Creates nothing: a
// directory or lock file that does not exist is not in use.
bool work_dir_in_use(const std::string& work_dir);

}  // namespace kubox_cli
