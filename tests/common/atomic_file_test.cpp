/*
 * Checks kubox_files::write_file_atomically, where a callback writes into a stream and the result
 * replaces the target whole or not at all. A false return, or a runtime_error from the _or_throw
 * form, must leave the old content and no extra directory entry; ScratchDir::entries counts these.
 * Modes of replaced files are kept, symbolic links are written through, and character devices are
 * written in place.
 */
#include "quarn/common/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// Flat scratch directory: cleanup unlinks each entry and then removes the directory, so tests here
// create no subdirectories.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char name[] = "/tmp/kubox-atomic-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~ScratchDir() {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") ::unlink((path + "/" + name).c_str());
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  }
  // Counts entries other than . and .., so a stray temporary file would raise it.
  int entries() const {
    int count = 0;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") ++count;
      }
      ::closedir(dir);
    }
    return count;
  }
};

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // 07777 keeps the permission, setuid, setgid and sticky bits, and drops the file-type bits.
  return info.st_mode & 07777;
}

TEST(AtomicFile, WritesAndReplacesWhole) {
  ScratchDir dir;
  const std::string target = dir.path + "/out.txt";
  ASSERT_TRUE(kubox_files::write_file_atomically(target, [](std::ostream& out) { out << "first"; }));
  ASSERT_TRUE(kubox_files::write_file_atomically(target, [](std::ostream& out) { out << "second"; }));
  EXPECT_EQ(read_all(target), "second");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(dir.entries(), 1) << "no temporary file is left behind";
}

TEST(AtomicFile, ReplacementKeepsThePermissionsOfTheFileItReplaces) {
  ScratchDir dir;
  const std::string target = dir.path + "/private.txt";
  ASSERT_TRUE(kubox_files::write_file_atomically(target, [](std::ostream& out) { out << "a"; }));
  // The mode changes between the two writes, so 0600 afterwards shows the second write copied it
  // from the file it replaced.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(kubox_files::write_file_atomically(target, [](std::ostream& out) { out << "b"; }));
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicFile, FailuresLeaveTheTargetUntouched) {
  ScratchDir dir;
  const std::string target = dir.path + "/keep.txt";
  ASSERT_TRUE(kubox_files::write_file_atomically(target, [](std::ostream& out) { out << "kept"; }));

  // The writer throws: the exception passes through and nothing changes.
  EXPECT_THROW(kubox_files::write_file_atomically(
                   target, [](std::ostream&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  // The stream goes bad while writing.
  EXPECT_FALSE(kubox_files::write_file_atomically(
      target, [](std::ostream& out) { out.setstate(std::ios::badbit); }));
  // The directory does not exist.
  EXPECT_FALSE(kubox_files::write_file_atomically(dir.path + "/missing/x.txt",
                                                  [](std::ostream& out) { out << "x"; }));
  // Same failure as above; the _or_throw form reports it as an exception instead of false.
  EXPECT_THROW(kubox_files::write_file_atomically_or_throw(
                   dir.path + "/missing/x.txt", [](std::ostream& out) { out << "x"; }),
               std::runtime_error);
  // The target is a directory: the rename fails and the temporary goes.
  EXPECT_FALSE(kubox_files::write_file_atomically(dir.path, [](std::ostream& out) { out << "x"; }));

  EXPECT_EQ(read_all(target), "kept");
  // Only keep.txt remains after all five failures.
  EXPECT_EQ(dir.entries(), 1);
}

TEST(AtomicFile, LinksAreWrittenThroughAndDevicesInPlace) {
  ScratchDir dir;
  const std::string target = dir.path + "/real.txt";
  const std::string link = dir.path + "/link.txt";
  ASSERT_TRUE(kubox_files::write_file_atomically(target, [](std::ostream& out) { out << "old"; }));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(kubox_files::write_file_atomically(link, [](std::ostream& out) { out << "new"; }));
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays a link";
  EXPECT_EQ(read_all(target), "new");
  // The link and its target, with no temporary left by the replacement.
  EXPECT_EQ(dir.entries(), 2);

  // A character device must never be replaced by a regular file.
  ASSERT_TRUE(kubox_files::write_file_atomically("/dev/null", [](std::ostream& out) { out << "x"; }));
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

}  // namespace
