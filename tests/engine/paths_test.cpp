/*
 * Checks the path helpers: joining a directory and file name, creating nested directories, reading
 * a file's bytes, and telling regular files from other paths.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quarn/common/paths.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using engine_test::TempDir;

TEST(PathJoin, JoinsWithOneSeparator) {
    struct Case {
        const char* directory;
        const char* file;
        const char* joined;
    };
    // A separator is added only when the directory is non-empty and does not already end in "/" or
    // "\\"; an empty file name still gets one.
    const Case cases[] = {
        {"", "a.json", "a.json"},
        {"out", "a.json", "out/a.json"},
        {"out/", "a.json", "out/a.json"},
        {"out\\", "a.json", "out\\a.json"},
        {"out", "", "out/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kubox_native::path_join(c.directory, c.file), c.joined) << c.directory;
    }
}

TEST(EnsureDirectories, CreatesEveryParentAndAcceptsExistingTrees) {
    TempDir dir;
    const std::string nested = dir.file("a/b/c");
    kubox_native::ensure_directories(nested);
    EXPECT_TRUE(engine_test::exists(nested));
    // Calling again on an existing tree, or with an empty path, is not an error.
    EXPECT_NO_THROW(kubox_native::ensure_directories(nested));
    EXPECT_NO_THROW(kubox_native::ensure_directories(""));
}

TEST(EnsureDirectories, NamesTheFirstPrefixThatCannotBeMade) {
    TempDir dir;
    // "plain" is a regular file, so nothing can be made below it; the message names the first
    // failing prefix, trailing separator included, not the full path.
    engine_test::write_text(dir.file("plain"), "x");
    try {
        kubox_native::ensure_directories(dir.file("plain/sub/deeper"));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "failed to create directory: " + dir.file("plain/sub/"));
    }
}

TEST(ReadText, ReturnsBytesAndNamesMissingFiles) {
    TempDir dir;
    // The explicit length keeps the embedded NUL; all 5 bytes, "\r\n" included, must come back
    // unchanged.
    const std::string content = std::string("a\0b\r\n", 5);
    engine_test::write_text(dir.file("f.bin"), content);
    EXPECT_EQ(kubox_native::read_text(dir.file("f.bin")), content);
    engine_test::write_text(dir.file("empty"), "");
    EXPECT_EQ(kubox_native::read_text(dir.file("empty")), "");
    // A missing file and a directory fail alike, the message naming the path.
    for (const std::string& bad : {dir.file("missing"), dir.path}) {
        try {
            kubox_native::read_text(bad);
            FAIL() << "expected a failure for " << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "failed to open file: " + bad);
        }
    }
}

TEST(FileExists, OnlyRegularFiles) {
    TempDir dir;
    engine_test::write_text(dir.file("f"), "x");
    EXPECT_TRUE(kubox_native::file_exists(dir.file("f")));
    // Directories, missing paths and the empty path all report false.
    EXPECT_FALSE(kubox_native::file_exists(dir.path));
    EXPECT_FALSE(kubox_native::file_exists(dir.file("missing")));
    EXPECT_FALSE(kubox_native::file_exists(""));
}

}  // namespace
