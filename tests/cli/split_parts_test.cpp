/*
 * Tests split_obj_parts_to_files and split_obj_parts_file, which read an OBJ file and write each
 * object, or each material run if asked, as its own part file. Each part file lists only the
 * vertices it uses, in order of first use, and renumbers its faces to match. part_file_name builds
 * each file name from a prefix and an index. A new split removes files left by an earlier, larger
 * split, and on bad input it throws before writing any part. Last, the command entry prints its
 * result as one escaped JSON line.
 */
#include "cli/split_parts.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/cli/test_support.h"

namespace kubox_cli {
namespace {

using kubox_cli_test::Args;
using kubox_cli_test::path_exists;
using kubox_cli_test::read_file;
using kubox_cli_test::TempDir;
using kubox_cli_test::write_file;

// Faces before the first object line, two objects (the second split by a
// material line), an empty group, and lines that are ignored.
const char* const kMultiObject =
    "mtllib parts.mtl\n"
    "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n"
    "f 1 2 3\n"
    "o first\n"
    "vn 0 0 1\n"
    "f 3 1 2\n"
    "f 1 3 4\n"
    "usemtl red\n"
    "f 2 3 4\n"
    "g empty\n"
    "s off\n"
    "o last\n"
    "v 2 2 2\n"
    "f 1 2\n"
    "f -1 -2 -3 -4\n";

// The faces before the first "o" line form part 0. Object "first" uses vertices 3, 1, 2, 4 in that
// order, so its faces 1 3 4 and 2 3 4 become 2 1 4 and 3 1 4. The "g empty" group writes no file.
// In object "last", "f 1 2" is dropped. The relative face -1 -2 -3 -4 means vertices 5, 4, 3, 2,
// and it is fanned into 1 2 3 and 1 3 4. The mtllib, vn and s lines never reach the output.
TEST(SplitObjParts, ObjectsGroupsAndMaterials) {
  struct Case {
    bool split_on_usemtl;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {false,
       {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
        // Local order of first use: 3, 1, 2, 4; the material line does not split.
        "v 0 1 0\nv 0 0 0\nv 1 0 0\nv 0 0 1\nf 1 2 3\nf 2 1 4\nf 3 1 4\n",
        "v 2 2 2\nv 0 0 1\nv 0 1 0\nv 1 0 0\nf 1 2 3\nf 1 3 4\n"}},
      {true,
       {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
        "v 0 1 0\nv 0 0 0\nv 1 0 0\nv 0 0 1\nf 1 2 3\nf 2 1 4\n",
        "v 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n",
        "v 2 2 2\nv 0 0 1\nv 0 1 0\nv 1 0 0\nf 1 2 3\nf 1 3 4\n"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("in.obj"), kMultiObject);
    // The nested directory does not exist yet, so the split must create each missing level.
    const std::string out = dir.file("nested/parts");
    const std::vector<std::string> written =
        split_obj_parts_to_files(dir.file("in.obj"), out, "part", c.split_on_usemtl);
    ASSERT_EQ(written.size(), c.files.size());
    for (std::size_t k = 0; k < c.files.size(); ++k) {
      EXPECT_EQ(written[k], out + "/" + part_file_name("part", k));
      EXPECT_EQ(read_file(written[k]), c.files[k]) << k;
    }
    // No file exists past the last expected index, so the count of parts is exact.
    EXPECT_FALSE(path_exists(out + "/" + part_file_name("part", c.files.size())));
  }
}

// Indices are padded to four digits and grow past that, as 10000 shows. A vertex given only two
// coordinates gets z = 0. Coordinates are printed with 17 significant digits, so 0.1 comes out as
// 0.10000000000000001.
TEST(SplitObjParts, NumbersAndCoordinates) {
  EXPECT_EQ(part_file_name("part", 0), "part_0000.obj");
  EXPECT_EQ(part_file_name("p", 9999), "p_9999.obj");
  EXPECT_EQ(part_file_name("part", 10000), "part_10000.obj");
  TempDir dir;
  write_file(dir.file("in.obj"), "v 0.1 2\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  EXPECT_EQ(split_obj_parts_file(dir.file("in.obj"), dir.path, "part", false), 1u);
  // A missing coordinate is 0; 17 significant digits.
  EXPECT_EQ(read_file(dir.file("part_0000.obj")),
            "v 0.10000000000000001 2 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
}

// After a three-part split, a one-part split removes part_0001 and part_0002. It leaves every file
// that does not match the prefix, an underscore, four digits and ".obj": the five-digit name, the
// word suffix and the other prefix.
TEST(SplitObjParts, StalePartsOfAnEarlierSplitAreRemoved) {
  TempDir dir;
  write_file(dir.file("three.obj"),
             "v 0 0 0\nv 1 0 0\nv 0 1 0\no a\nf 1 2 3\no b\nf 1 2 3\no c\nf 1 2 3\n");
  write_file(dir.file("one.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  EXPECT_EQ(split_obj_parts_file(dir.file("three.obj"), dir.path, "part", false), 3u);
  write_file(dir.file("part_00002.obj"), "not ours");
  write_file(dir.file("part_notes.obj"), "not ours");
  write_file(dir.file("piece_0003.obj"), "not ours");
  EXPECT_EQ(split_obj_parts_file(dir.file("one.obj"), dir.path, "part", false), 1u);
  EXPECT_TRUE(path_exists(dir.file("part_0000.obj")));
  EXPECT_FALSE(path_exists(dir.file("part_0001.obj")));
  EXPECT_FALSE(path_exists(dir.file("part_0002.obj")));
  EXPECT_TRUE(path_exists(dir.file("part_00002.obj")));
  EXPECT_TRUE(path_exists(dir.file("part_notes.obj")));
  EXPECT_TRUE(path_exists(dir.file("piece_0003.obj")));
}

// Face indices are checked against the vertices read so far. So "f 1 2 3" before the third vertex
// is out of range, and so is -4 when only three vertices exist. A token that starts with a slash
// is malformed. Faces with two vertices do not count, so a file holding only those has no objects.
// In each case no part file is written.
TEST(SplitObjParts, Failures) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n", "split-obj-parts face index out of range"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 -4\n", "split-obj-parts face index out of range"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 /3\n", "malformed OBJ face token: /3"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\no a\nf 1 2\no b\n", "split-obj-parts found no OBJ objects with faces"},
  };
  for (const Case& c : cases) {
    write_file(dir.file("in.obj"), c.content);
    try {
      split_obj_parts_file(dir.file("in.obj"), dir.file("out"), "part", false);
      ADD_FAILURE() << "no error for " << c.content;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_FALSE(path_exists(dir.file("out/part_0000.obj")));
  }
  // An empty input path throws a runtime_error too.
  EXPECT_THROW(split_obj_parts_file("", dir.path, "part", false), std::runtime_error);
  try {
    split_obj_parts_file(dir.file("missing.obj"), dir.file("never"), "part", false);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "failed to open OBJ for splitting: " + dir.file("missing.obj"));
  }
  // Opening a missing input fails before the output directory is made, so "never" stays absent.
  EXPECT_FALSE(path_exists(dir.file("never")));
}

// A quote or backslash in a path is escaped in the printed JSON line. The directory is still
// created under its literal name, and --split_on_usemtl is reported as true.
TEST(SplitObjPartsCommand, PrintsEscapedPaths) {
  TempDir dir;
  const std::string odd_dir = dir.file("a\"b\\c");
  write_file(dir.file("in.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  Args args({"split-obj-parts", "--input", dir.file("in.obj"), "--output_dir", odd_dir,
             "--split_on_usemtl"});
  testing::internal::CaptureStdout();
  run_split_obj_parts_command(args.argc(), args.argv());
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(line, "{\"command\":\"split-obj-parts\",\"input\":\"" + dir.path +
                      "/in.obj\",\"output_dir\":\"" + dir.path +
                      "/a\\\"b\\\\c\",\"split_on_usemtl\":true,\"parts\":1}\n");
  EXPECT_TRUE(path_exists(odd_dir + "/part_0000.obj"));
}

}  // namespace
}  // namespace kubox_cli
