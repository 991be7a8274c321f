/*
 * Tests normalize_obj, which rewrites the vertex lines of an OBJ file so the shape is centred and
 * scaled to a target size. It copies every other line and prints a one-line JSON summary on
 * standard output. normalize_captured runs each call under stdout capture and ends the capture
 * even when the call throws. The tests check the rewritten text, a summary independent of stream
 * precision, in-place runs, and failures that must leave the output file as it was.
 */
#include "cli/normalize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <limits>
#include <stdexcept>

#include "tests/cli/test_support.h"

namespace kubox_cli {
namespace {

using kubox_cli_test::read_file;
using kubox_cli_test::TempDir;
using kubox_cli_test::write_file;

// A cube spanning 0 to 2 on each axis. One vertex carries three extra values, one face line ends
// in CRLF and the last line has no newline, so the test shows what the rewrite preserves.
const char* const kCube02 =
    "# cube\n"
    "v 0 0 0\nv 2 0 0\nv 0 2 0\nv 2 2 0\n"
    "v 0 0 2\nv 2 0 2 0.5 0.5 0.5\nv 0 2 2\nv 2 2 2\n"
    "g faces\n"
    "f 1 3 4\r\n"
    "f 5 6 8";

std::string normalize_captured(const std::string& in, const std::string& out,
                               const std::string& mode = "bbox_diagonal",
                               const std::string& center = "bbox", double target = 1.0) {
  // GetCapturedStdout must end the capture on every path; a throw without it would leave capture
  // active for later tests.
  testing::internal::CaptureStdout();
  try {
    normalize_obj(in, out, mode, center, target);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

TEST(NormalizeObj, RewritesVerticesAndKeepsOtherLines) {
  TempDir dir;
  write_file(dir.file("in.obj"), kCube02);
  const std::string line = normalize_captured(dir.file("in.obj"), dir.file("out.obj"));
  // Worked numbers: centre (1,1,1), diagonal sqrt(12) = 3.4641, scale 1 / 3.4641 = 0.288675, so 2
  // maps to 0.288675 and 0 to -0.288675. Extra vertex values, the CR and other lines are kept, and
  // a final newline is added. Coordinates get nine decimals while the summary uses six significant
  // digits.
  EXPECT_EQ(read_file(dir.file("out.obj")),
            "# cube\n"
            "v -0.288675135 -0.288675135 -0.288675135\n"
            "v 0.288675135 -0.288675135 -0.288675135\n"
            "v -0.288675135 0.288675135 -0.288675135\n"
            "v 0.288675135 0.288675135 -0.288675135\n"
            "v -0.288675135 -0.288675135 0.288675135\n"
            "v 0.288675135 -0.288675135 0.288675135 0.5 0.5 0.5\n"
            "v -0.288675135 0.288675135 0.288675135\n"
            "v 0.288675135 0.288675135 0.288675135\n"
            "g faces\n"
            "f 1 3 4\r\n"
            "f 5 6 8\n");
  EXPECT_EQ(line,
            "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\","
            "\"before\":{\"vertex_count\":8,\"bbox_min\":[0,0,0],\"bbox_max\":[2,2,2],"
            "\"bbox_extent\":[2,2,2],\"bbox_diagonal\":3.4641,\"bbox_center\":[1,1,1],"
            "\"sphere_radius\":1.73205},\"center\":[1,1,1],\"scale\":0.288675,"
            "\"after\":{\"vertex_count\":8,\"bbox_min\":[-0.288675,-0.288675,-0.288675],"
            "\"bbox_max\":[0.288675,0.288675,0.288675],\"bbox_extent\":[0.57735,0.57735,0.57735],"
            "\"bbox_diagonal\":1,\"bbox_center\":[0,0,0],\"sphere_radius\":0.5}}\n");
}

// The summary must not pick up std::cout's precision setting. The saved precision is restored so
// later tests see the default.
TEST(NormalizeObj, LineDoesNotDependOnStandardOutputPrecision) {
  TempDir dir;
  write_file(dir.file("in.obj"), kCube02);
  const std::string plain = normalize_captured(dir.file("in.obj"), dir.file("a.obj"));
  const auto saved = std::cout.precision(17);
  const std::string after_precision = normalize_captured(dir.file("in.obj"), dir.file("b.obj"));
  std::cout.precision(saved);
  EXPECT_EQ(plain, after_precision);
}

// Input and output on the same path must still yield the normalized vertices.
TEST(NormalizeObj, InPlaceRewrite) {
  TempDir dir;
  write_file(dir.file("m.obj"), kCube02);
  normalize_captured(dir.file("m.obj"), dir.file("m.obj"));
  EXPECT_NE(read_file(dir.file("m.obj")).find("v 0.288675135 0.288675135 0.288675135\n"),
            std::string::npos);
}

TEST(NormalizeObj, FailuresLeaveTheOutputUntouched) {
  TempDir dir;
  write_file(dir.file("in.obj"), kCube02);
  // Two identical vertices give a zero-size box, which the normalizer refuses with a native
  // failure.
  write_file(dir.file("same.obj"), "v 1 1 1\nv 1 1 1\n");
  write_file(dir.file("out.obj"), "previous\n");
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  struct Case {
    std::string input;
    std::string output;
    std::string mode;
    std::string center;
    std::string message;
    double target = 1.0;
  };
  // Messages are matched as prefixes through rfind(message, 0), so path tails need not be spelled
  // out. The "nope"/"middle" case reports the center, so the center is checked before the mode.
  // "sub" is a directory and cannot be opened as output.
  const Case cases[] = {
      {"missing.obj", "out.obj", "bbox_diagonal", "bbox", "failed to open OBJ input: "},
      {"in.obj", "out.obj", "UNIT_SPHERE", "bbox", "unsupported normalization mode: UNIT_SPHERE"},
      {"in.obj", "out.obj", "nope", "middle", "unsupported normalization center: middle"},
      {"same.obj", "out.obj", "bbox_diagonal", "bbox", "native normalization failed"},
      {"in.obj", "no/such/dir/out.obj", "bbox_diagonal", "bbox", "failed to open OBJ output: "},
      {"in.obj", "sub", "bbox_diagonal", "bbox", "failed to open OBJ output: "},
      // Targets that would write NaN or infinite coordinates.
      {"in.obj", "out.obj", "bbox_diagonal", "bbox", "native normalization failed",
       std::numeric_limits<double>::quiet_NaN()},
      {"in.obj", "out.obj", "unit_sphere", "mean", "native normalization failed",
       std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    try {
      normalize_captured(dir.file(c.input), dir.file(c.output), c.mode, c.center, c.target);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
    // After every failed case out.obj still reads "previous", so the output is replaced only after
    // normalization succeeds.
    EXPECT_EQ(read_file(dir.file("out.obj")), "previous\n");
  }
  // A failed in-place run keeps the input.
  try {
    normalize_captured(dir.file("same.obj"), dir.file("same.obj"));
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_file(dir.file("same.obj")), "v 1 1 1\nv 1 1 1\n");
}

}  // namespace
}  // namespace kubox_cli
