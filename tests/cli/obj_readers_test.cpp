/*
 * Tests the OBJ readers. load_obj_preserve_faces keeps coordinates and raw face tokens.
 * parse_obj_vertex_index turns one face token into a zero-based index. load_obj_triangles fans
 * polygons into triangles, resolves and range-checks indices, and computes bounds. error_of runs a
 * call and returns its runtime_error message, or "no error", so failures compare as plain strings.
 */
#include "cli/obj_readers.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tests/cli/test_support.h"

namespace kubox_cli {
namespace {

using kubox_cli_test::TempDir;
using kubox_cli_test::write_file;

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(LoadObjPreserveFaces, CountsVertexAndFaceLines) {
  TempDir dir;
  const std::string path = dir.file("m.obj");
  // Only lines starting with "v" or "f" followed by a space count. Three vertices are read, a bare
  // "f" is dropped, and faces of 2 and 4 tokens are kept as written.
  write_file(path,
             "# comment\r\n"
             "v 0 0 0\r\n"
             "v 1 0 0 0.5 0.5 0.5\n"
             "vn 0 0 1\n"
             "v\t9 9 9\n"        // TAB after v: not a vertex line
             " v 9 9 9\n"        // leading blank: skipped
             "v 0 1 0\n"
             "f 1/1/1 2//2 3/3\r\n"
             "f\n"               // no tokens: not a face
             "f 1 2\n"
             "o part\n"
             "f 1 2 3 -1");
  const ObjMesh mesh = load_obj_preserve_faces(path);
  // Three vertices times three coordinates; the extra three values on the second vertex are not
  // stored.
  EXPECT_EQ(mesh.vertices.size(), 9u);
  ASSERT_EQ(mesh.faces.size(), 3u);
  EXPECT_EQ(mesh.faces[0], (std::vector<std::string>{"1/1/1", "2//2", "3/3"}));  // no CR kept
  EXPECT_EQ(mesh.faces[1].size(), 2u);
  EXPECT_EQ(mesh.faces[2].size(), 4u);
}

TEST(LoadObjPreserveFaces, Failures) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string message;
  };
  const std::string path = dir.file("bad.obj");
  // Non-finite and overflowing coordinates are refused like missing ones. A file with faces but no
  // vertex lines fails on the missing vertices.
  const Case cases[] = {
      {"v 1 2\n", "malformed OBJ vertex line: v 1 2"},
      {"v 1 2 nan\n", "malformed OBJ vertex line: v 1 2 nan"},
      {"v 1 2 1e999\n", "malformed OBJ vertex line: v 1 2 1e999"},
      {"vt 0 0\nf 1 2 3\n", "no vertices found in OBJ: " + path},
      {"v\t0 0 0\n", "no vertices found in OBJ: " + path},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    EXPECT_EQ(error_of([&] { load_obj_preserve_faces(path); }), c.message) << c.content;
  }
  EXPECT_EQ(error_of([&] { load_obj_preserve_faces(dir.file("missing.obj")); }),
            "failed to open OBJ input: " + dir.file("missing.obj"));
}

TEST(ParseObjVertexIndex, ResolvesTokens) {
  // Only the text before the first slash counts, and indices are one-based. "2//2" gives 1, and a
  // negative token counts back from the vertex count, so -1 with 8 gives 7.
  EXPECT_EQ(parse_obj_vertex_index("1/1/1", 8), 0);
  EXPECT_EQ(parse_obj_vertex_index("2//2", 8), 1);
  EXPECT_EQ(parse_obj_vertex_index("12abc", 8), 11);  // no range check
  EXPECT_EQ(parse_obj_vertex_index("-1", 8), 7);
  // -9 with 8 vertices yields -1 without an error; range checks are left to load_obj_triangles,
  // which reports them with the file path.
  EXPECT_EQ(parse_obj_vertex_index("-9", 8), -1);
  EXPECT_EQ(error_of([] { parse_obj_vertex_index("/2", 8); }), "malformed OBJ face token: /2");
  EXPECT_EQ(error_of([] { parse_obj_vertex_index("0", 8); }), "OBJ face index cannot be 0");
  EXPECT_EQ(error_of([] { parse_obj_vertex_index("x/1", 8); }), "invalid OBJ face index: x/1");
  // A value beyond 32-bit range is refused rather than truncated.
  EXPECT_EQ(error_of([] { parse_obj_vertex_index("3000000000", 8); }),
            "OBJ face index out of 32-bit range: 3000000000");
}

TEST(LoadObjTriangles, FansPolygonsAndComputesBounds) {
  TempDir dir;
  const std::string path = dir.file("quad.obj");
  // "f 1 2" is dropped, and the quad 1 2 3 4 fans from its first vertex into (0,1,2) and (0,2,3).
  write_file(path, "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 5 -1 2\nf 1 2\nf 1 2 3 4\n");
  const TriangleMesh mesh = load_obj_triangles(path);
  EXPECT_EQ(mesh.triangles, (std::vector<std::uint64_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(mesh.bounds_min[1], -1.0);  // unused vertices count for the bounds
  EXPECT_EQ(mesh.bounds_max[0], 5.0);
  EXPECT_EQ(mesh.bounds_max[2], 2.0);
}

TEST(LoadObjTriangles, RelativeIndicesCountBackFromTheFaceLine) {
  TempDir dir;
  const std::string path = dir.file("rel.obj");
  // Two objects; each face refers to its own three vertices with -3 -2 -1.
  write_file(path,
             "o a\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n"
             "o b\nv 5 5 5\nv 6 5 5\nv 5 6 5\nf -3 -2 -1\n");
  const TriangleMesh mesh = load_obj_triangles(path);
  // Each -3 -2 -1 resolves against the vertices read so far, so the second face gives 3 4 5 rather
  // than 0 1 2 again.
  EXPECT_EQ(mesh.triangles, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(LoadObjTriangles, Failures) {
  TempDir dir;
  const std::string path = dir.file("bad.obj");
  const std::pair<std::string, std::string> cases[] = {
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\n", "no triangular faces found in OBJ: " + path},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\n", "no triangular faces found in OBJ: " + path},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "OBJ face index out of range in: " + path},
      {"v 0 0 0\nf 1 -2 -1\nv 1 0 0\nv 0 1 0\n", "OBJ face index out of range in: " + path},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 0\n", "OBJ face index cannot be 0"},
  };
  for (const auto& [content, message] : cases) {
    write_file(path, content);
    EXPECT_EQ(error_of([&] { load_obj_triangles(path); }), message) << content;
  }
}

}  // namespace
}  // namespace kubox_cli
