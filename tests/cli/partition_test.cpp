/*
 * Tests partitioning of a tetrahedral mesh by part meshes. point_inside_mesh classifies points
 * against closed triangle meshes. partition_tetrahedra labels each tetrahedron by the set of parts
 * holding its centroid and splits each label into face-connected components.
 * partition_parts_to_json loads the mesh file and part OBJs, partitions them, writes a JSON file
 * and prints a one-line summary, and results must not depend on the thread count. The last test
 * covers listing OBJ files in a directory and preferring split part files.
 */
#include "cli/partition.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/partition_commands.h"
#include "tests/cli/test_support.h"

namespace kubox_cli {
namespace {

using kubox_cli_test::box_obj;
using kubox_cli_test::grid_msh;
using kubox_cli_test::l_shape_obj;
using kubox_cli_test::path_exists;
using kubox_cli_test::read_file;
using kubox_cli_test::TempDir;
using kubox_cli_test::write_file;

// Writes the OBJ text under name in dir and loads it as triangles in one step.
TriangleMesh mesh_from(const TempDir& dir, const std::string& name, const std::string& obj) {
  write_file(dir.file(name), obj);
  return load_obj_triangles(dir.file(name));
}

TEST(PointInsideMesh, BoxAndLShape) {
  TempDir dir;
  const TriangleMesh box = mesh_from(dir, "box.obj", box_obj(0, 0, 0, 1, 2, 3));
  const TriangleMesh ell = mesh_from(dir, "l.obj", l_shape_obj());
  struct Case {
    const TriangleMesh* mesh;
    double p[3];
    bool inside;
  };
  // A point just past a face counts as outside: 3.0 + 2e-9 lies beyond the top face z = 3.
  const Case cases[] = {
      {&box, {0.5, 0.5, 0.5}, true},   {&box, {0.9, 1.9, 2.9}, true},
      {&box, {1.5, 0.5, 0.5}, false},  {&box, {0.5, 0.5, -0.1}, false},
      {&box, {0.5, 1.0, 3.0 + 2e-9}, false},
      {&ell, {0.5, 0.5, 0.5}, true},   {&ell, {1.5, 0.5, 0.5}, true},
      {&ell, {0.5, 1.5, 0.5}, true},   {&ell, {1.5, 1.5, 0.5}, false},  // the notch
      {&ell, {1.5, 1.5, 1.5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(point_inside_mesh(*c.mesh, c.p), c.inside) << c.p[0] << " " << c.p[1] << " " << c.p[2];
  }
  // With no triangles nothing is inside, even the box's centre.
  TriangleMesh no_triangles = box;
  no_triangles.triangles.clear();
  const double centre[3] = {0.5, 0.5, 0.5};
  EXPECT_FALSE(point_inside_mesh(no_triangles, centre));
}

TEST(Partitioning, LabelKeysAndAdjacency) {
  // label_key joins indices with single spaces, and the empty set gives "".
  EXPECT_EQ(label_key({0, 3, 7}), "0 3 7");
  EXPECT_EQ(label_key({}), "");
  TetraMesh two;
  // The two tetrahedra share vertices 1, 2 and 3, one face, so each is the other's only neighbour.
  two.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
  two.voxels = {0, 1, 2, 3, 1, 2, 3, 4};
  EXPECT_EQ(tetra_adjacency(two), (std::vector<std::vector<std::uint64_t>>{{1}, {0}}));
}

// The cube [0,2]^3 (48 tetrahedra) with part 0 = [0,1]x[0,2]x[0,2] and
// part 1 = [0.6,2]x[0,2]x[0,1]: labels "0", "0 1" and "1", and the block
// x > 1, z > 1 outside both parts as one component.
struct TwoPartScene {
  // dir is declared first, so the files exist while the constructor loads mesh and parts from
  // them.
  TempDir dir;
  TetraMesh mesh;
  std::vector<TriangleMesh> parts;
  TwoPartScene() {
    write_file(dir.file("grid.msh"), grid_msh(2));
    write_file(dir.file("part_0000.obj"), box_obj(0, 0, 0, 1, 2, 2));
    write_file(dir.file("part_0001.obj"), box_obj(0.6, 0, 0, 2, 2, 1));
    mesh = load_tetra_mesh(dir.file("grid.msh"));
    parts = {load_obj_triangles(dir.file("part_0000.obj")),
             load_obj_triangles(dir.file("part_0001.obj"))};
  }
};

TEST(Partitioning, SameResultOnAnyNumberOfWorkers) {
  TwoPartScene scene;
  // voxels holds four vertex indices per tetrahedron, so 48 tetrahedra give 192 entries.
  ASSERT_EQ(scene.mesh.voxels.size(), 4u * 48u);
  const PartitionResult single = partition_tetrahedra(scene.mesh, scene.parts, 1, "test");
  EXPECT_EQ(single.threads_used, 1u);
  EXPECT_EQ(single.empty_component_count, 1u);
  // Four partitions: labels "0", "0 1" and "1", plus the unlabelled block, which is the one empty
  // component.
  ASSERT_EQ(single.partitions.size(), 4u);
  std::vector<int> seen(48, 0);
  std::uint64_t previous_first = 0;
  // Each partition must be sorted, partitions must be ordered by their first tetrahedron, and
  // every tetrahedron must appear exactly once.
  for (std::size_t p = 0; p < single.partitions.size(); ++p) {
    const auto& partition = single.partitions[p];
    ASSERT_FALSE(partition.empty());
    EXPECT_TRUE(std::is_sorted(partition.begin(), partition.end()));
    if (p > 0) {
      EXPECT_LT(previous_first, partition.front());
    }
    previous_first = partition.front();
    for (const std::uint64_t t : partition) ++seen[t];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 48);
  std::vector<std::size_t> sizes;
  for (const auto& partition : single.partitions) sizes.push_back(partition.size());
  std::sort(sizes.begin(), sizes.end());
  // "0 1": the tetrahedra of the two cubes x0 z0 with centroid x 0.75 (2 per
  // cube); "0": the other 20 of the x0 cubes; "1": the 12 of x1 z0; the
  // unlabelled 12 of x1 z1.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 12, 12, 20}));

  // Thread counts above the 48 tetrahedra are capped at 48, and every run must match the
  // single-thread result exactly.
  for (const std::uint64_t threads : {2u, 3u, 8u, 48u, 100u}) {
    const PartitionResult many = partition_tetrahedra(scene.mesh, scene.parts, threads, "test");
    EXPECT_EQ(many.partitions, single.partitions) << threads;
    EXPECT_EQ(many.empty_component_count, single.empty_component_count);
    EXPECT_EQ(many.threads_used, std::min<std::uint64_t>(threads, 48));
  }
}

// With the only part far away, every centroid is unlabelled and the whole grid forms one empty
// component.
TEST(Partitioning, EveryCentroidOutsideGivesComponents) {
  TempDir dir;
  write_file(dir.file("grid.msh"), grid_msh(2));
  write_file(dir.file("far.obj"), box_obj(5, 5, 5, 6, 6, 6));
  const TetraMesh mesh = load_tetra_mesh(dir.file("grid.msh"));
  const PartitionResult result =
      partition_tetrahedra(mesh, {load_obj_triangles(dir.file("far.obj"))}, 4, "test");
  ASSERT_EQ(result.partitions.size(), 1u);  // the grid is face-connected
  EXPECT_EQ(result.partitions[0].size(), 48u);
  EXPECT_EQ(result.empty_component_count, 1u);
}

// Runs partition_parts_to_json on the scene under stdout capture, ending the capture before
// rethrowing on failure.
std::string run_to_json(const TwoPartScene& scene, const std::string& output,
                        const std::string& threads, const std::string& mesh_id = "m1") {
  testing::internal::CaptureStdout();
  try {
    partition_parts_to_json(scene.dir.file("grid.msh"),
                            {scene.dir.file("part_0000.obj"), scene.dir.file("part_0001.obj")},
                            output, mesh_id, "coacd", "kubox-quarn-native partition-coacd", false,
                            "partition-coacd", threads);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

TEST(PartitionPartsToJson, WritesTheFileAndTheSummary) {
  TwoPartScene scene;
  const std::string line_1 = run_to_json(scene, scene.dir.file("p1.json"), "1");
  const std::string line_8 = run_to_json(scene, scene.dir.file("p8.json"), "8");
  const std::string line_auto = run_to_json(scene, scene.dir.file("pa.json"), "auto");
  // The JSON file must be byte-identical for 1, 8 and auto threads; only the summary line reports
  // the thread count.
  EXPECT_EQ(read_file(scene.dir.file("p1.json")), read_file(scene.dir.file("p8.json")));
  EXPECT_EQ(read_file(scene.dir.file("p1.json")), read_file(scene.dir.file("pa.json")));
  const std::string summary_head =
      "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"command\":\"partition-coacd\","
      "\"init_type\":\"coacd\",\"rotate_y_minus_90\":false,\"partition_threads\":";
  const std::string summary_tail =
      ",\"part_obj_count\":2,\"tet_count\":48,\"partition_count\":4,\"empty_component_count\":1}\n";
  EXPECT_EQ(line_1, summary_head + "1" + summary_tail);
  EXPECT_EQ(line_8, summary_head + "8" + summary_tail);

  const std::string json = read_file(scene.dir.file("p1.json"));
  // rfind(header, 0) checks that the file starts with this header. The first partition opens with
  // tetrahedron 0, the smallest first index.
  EXPECT_EQ(json.rfind(
                "{\n  \"schema_version\": 1,\n"
                "  \"source\": \"kubox-quarn-native partition-coacd\",\n"
                "  \"init_type\": \"coacd\",\n  \"mesh_id\": \"m1\",\n  \"part_obj_count\": 2,\n"
                "  \"tet_count\": 48,\n  \"empty_component_count\": 1,\n  \"partitions\": [\n    [0, ",
                0),
            0u);
  EXPECT_NE(json.find("],\n    ["), std::string::npos);
  // Partitions are separated by "],\n    [" and the file ends with both closing brackets, the
  // closing brace and a newline.
  EXPECT_EQ(json.substr(json.size() - 8), "]\n  ]\n}\n");
}

TEST(PartitionPartsToJson, EscapesTheMeshId) {
  TwoPartScene scene;
  run_to_json(scene, scene.dir.file("p.json"), "1", "a\"b\x01");
  EXPECT_NE(read_file(scene.dir.file("p.json")).find("\"mesh_id\": \"a\\\"b\\u0001\",\n"),
            std::string::npos);
}

TEST(PartitionPartsToJson, RotatesBspParts) {
  TempDir dir;
  write_file(dir.file("grid.msh"), grid_msh(2));
  // (x, y, z) -> (-z, y, x) maps [0,2]x[0,2]x[-2,0] onto the grid cube.
  write_file(dir.file("part.obj"), box_obj(0, 0, -2, 2, 2, 0));
  // Rotated, the part covers the whole grid and leaves no empty component. Unrotated, it only
  // touches the face z = 0, so every centroid is outside and one empty component remains.
  for (const bool rotate : {true, false}) {
    testing::internal::CaptureStdout();
    partition_parts_to_json(dir.file("grid.msh"), {dir.file("part.obj")}, dir.file("p.json"), "",
                            "bsp", "kubox-quarn-native partition-bsp", rotate, "partition-bsp", "1");
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_NE(line.find(rotate ? "\"empty_component_count\":0}" : "\"empty_component_count\":1}"),
              std::string::npos)
        << line;
  }
}

TEST(PartitionPartsToJson, FailuresWriteNothing) {
  TwoPartScene scene;
  write_file(scene.dir.file("p.json"), "previous");
  write_file(scene.dir.file("flat.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\n");
  write_file(scene.dir.file("nodes_only.msh"),
             "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n1\n1 0 0 0\n$EndNodes\n"
             "$Elements\n0\n$EndElements\n");
  write_file(scene.dir.file("no_elements.msh"), "$Nodes\n1\n1 0 0 0\n$EndNodes\n");
  const std::string msh = scene.dir.file("grid.msh");
  const std::string part = scene.dir.file("part_0000.obj");
  struct Case {
    std::string msh;
    std::vector<std::string> parts;
    std::string output;
    std::string threads;
    std::string message;
  };
  // Each failure must throw before anything is printed or written: a mesh file without counts, one
  // without tetrahedra, no parts, a part without triangles, a negative thread count and an output
  // in a missing directory.
  const Case cases[] = {
      {scene.dir.file("no_elements.msh"), {part}, "p.json", "1",
       "failed to read Gmsh counts: " + scene.dir.file("no_elements.msh")},
      {scene.dir.file("nodes_only.msh"), {part}, "p.json", "1", "cmd requires tetra voxels"},
      {msh, {}, "p.json", "1", "cmd found no OBJ parts"},
      {msh, {part, scene.dir.file("flat.obj")}, "p.json", "1",
       "no triangular faces found in OBJ: " + scene.dir.file("flat.obj")},
      {msh, {part}, "p.json", "-3", "invalid count: -3"},
      {msh, {part}, "missing/p.json", "1",
       "failed to write partition JSON: " + scene.dir.file("missing/p.json")},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    try {
      partition_parts_to_json(c.msh, c.parts, scene.dir.file(c.output), "", "coacd", "src", false,
                              "cmd", c.threads);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  // The earlier p.json survives all failures unchanged.
  EXPECT_EQ(read_file(scene.dir.file("p.json")), "previous");
}

TEST(PartFileLists, ListAndPreferSplitParts) {
  TempDir dir;
  for (const char* name : {"coacd_parts.obj", "part_0001.obj", "part_0000.obj", "part_0002.OBJ",
                           "Part_0003.obj", ".part_0004.obj", "notes.txt"}) {
    write_file(dir.file(name), "");
  }
  // Names ending in .obj in any letter case are listed and dot-files and other extensions are
  // skipped. Results are sorted by full path, so "Part_0003" precedes lowercase names.
  const std::vector<std::string> listed = list_obj_files(dir.path);
  EXPECT_EQ(listed, (std::vector<std::string>{dir.file("Part_0003.obj"), dir.file("coacd_parts.obj"),
                                              dir.file("part_0000.obj"), dir.file("part_0001.obj"),
                                              dir.file("part_0002.OBJ")}));
  // The part_ files, matched case-sensitively so Part_0003 is dropped, are chosen over the
  // combined file. With only the combined file, the list comes back unchanged.
  EXPECT_EQ(prefer_split_part_objs(listed),
            (std::vector<std::string>{dir.file("part_0000.obj"), dir.file("part_0001.obj"),
                                      dir.file("part_0002.OBJ")}));
  const std::vector<std::string> only_combined = {"dir/coacd_parts.obj"};
  EXPECT_EQ(prefer_split_part_objs(only_combined), only_combined);
  // A missing directory throws runtime_error rather than giving an empty list.
  EXPECT_THROW(list_obj_files(dir.file("missing")), std::runtime_error);
}

}  // namespace
}  // namespace kubox_cli
