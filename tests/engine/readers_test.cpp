/*
 * Tests the readers that turn text into engine input: a JSON number array scanner, the box
 * parameter loader, the OBJ surface loader, the choice between an OBJ sidecar and the mesh's own
 * boundary for scoring, Gmsh load errors, and the partitions parser. Most tests write a file into
 * a TempDir, call the reader, and compare either the result or the exact error message.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarn/engine/internal.h"
#include "quarn/common/paths.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using engine_test::TempDir;
using engine_test::write_text;

// Returns the message of a std::runtime_error thrown by action, or "no error" when nothing is
// thrown, so a missing failure shows as a string mismatch; other exception types propagate.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(NumberArray, ScansNumbersBetweenBrackets) {
    struct Case {
        const char* text;
        std::vector<double> values;
    };
    // Empty slots between commas are skipped, whitespace also separates, hexadecimal is read (0x10
    // is 16), and only the first array at the position is read.
    const Case cases[] = {
        {"[]", {}},
        {"[1,,2]", {1, 2}},
        {"[1 2]", {1, 2}},
        {"[ -1.5e2,\t0x10,\r\n3 ]", {-150, 16, 3}},
        {"[1] [2]", {1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kubox_native::parse_number_array_at(c.text, 0), c.values) << c.text;
    }
}

TEST(NumberArray, Failures) {
    struct Case {
        const char* text;
        std::size_t position;
        const char* message;
    };
    // The position must point at "[" (npos fails too); a missing "]" is unterminated, and any
    // non-number, a nested array included, fails to parse.
    const Case cases[] = {
        {"x[1]", 0, "expected JSON number array"},
        {"[1]", std::string::npos, "expected JSON number array"},
        {"[1, 2", 0, "unterminated JSON number array"},
        {"[1, a]", 0, "failed to parse JSON number array"},
        {"[[1]]", 0, "failed to parse JSON number array"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { kubox_native::parse_number_array_at(c.text, c.position); }),
                  c.message)
            << c.text;
    }
}

TEST(BBoxParamsFile, ReadsBoxesInFileOrder) {
    TempDir dir;
    const std::string path = dir.file("p.json");
    write_text(path,
               "{\"boxes\": [{\"bounds\": [0,0,0,1,1,1], \"rotation\": [0,1,0,1,0,0,0,0,1]},"
               " {\"bounds\": [1,2,3,4,5,6], \"rotation\": [1,2,3,4,5,6]},"
               " {\"bounds\": [7,7,7,8,8,8], \"partition\": [3]}]}");
    const kubox_native::BBoxParams params = kubox_native::load_bbox_params_file(path);
    EXPECT_EQ(params.bounds,
              (std::vector<double>{0, 0, 0, 1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 7, 7, 8, 8, 8}));
    // A 9-value rotation is kept; one with any other count, or none, becomes the identity.
    EXPECT_EQ(params.rotations,
              (std::vector<double>{0, 1, 0, 1, 0, 0, 0, 0, 1,   // as written
                                   1, 0, 0, 0, 1, 0, 0, 0, 1,   // 6 values: identity
                                   1, 0, 0, 0, 1, 0, 0, 0, 1}));  // none: identity
}

TEST(BBoxParamsFile, Failures) {
    TempDir dir;
    struct Case {
        const char* text;
        std::string message;
    };
    const std::string path = dir.file("p.json");
    // The short bounds fails even though a valid one follows in the same object, and its message
    // names no path; an empty boxes list and an unquoted key both find no boxes.
    const Case cases[] = {
        {"{\"bounds\": [0,0,0,1,1], \"x\": 1, \"bounds\": [0,0,0,1,1,1]}",
         "bbox bounds must contain 6 numbers"},
        {"{\"boxes\": []}", "no bbox params found in: " + path},
        {"{bounds: [0,0,0,1,1,1]}", "no bbox params found in: " + path},
    };
    for (const Case& c : cases) {
        write_text(path, c.text);
        EXPECT_EQ(error_of([&] { kubox_native::load_bbox_params_file(path); }), c.message)
            << c.text;
    }
    EXPECT_EQ(error_of([&] { kubox_native::load_bbox_params_file(dir.file("none")); }),
              "failed to open file: " + dir.file("none"));
}

// Boxes are the objects with a "bounds" member, in document order, and a
// box's rotation is its own "rotation" member: names inside strings and
// the members of other boxes do not count.
TEST(BBoxParamsFile, BoxesAreTheObjectsWithBounds) {
    TempDir dir;
    const std::string path = dir.file("p.json");
    const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<double> swap = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    struct Case {
        std::string text;
        std::vector<double> bounds;
        std::vector<double> rotations;
    };
    std::vector<double> both = identity;
    both.insert(both.end(), swap.begin(), swap.end());
    // An escaped quote does not end a string, and bounds written inside a string are no box.
    // Rotation may precede bounds. A nested box comes before the enclosing object's own bounds, in
    // document order, and the outer rotation belongs only to the outer box.
    const Case cases[] = {
        {"{\"source\": \"x\\\"bounds\", \"boxes\": [{\"bounds\": [0,0,0,1,1,1]}]}",
         {0, 0, 0, 1, 1, 1}, identity},
        {"{\"source\": \"\\\"bounds\\\": [9,9,9,9,9,9]\", \"boxes\": [{\"bounds\": [0,0,0,1,1,1]}]}",
         {0, 0, 0, 1, 1, 1}, identity},
        {"{\"boxes\": [{\"bounds\": [0,0,0,1,1,1]},"
         " {\"rotation\": [0,1,0,1,0,0,0,0,1], \"bounds\": [1,1,1,2,2,2]}]}",
         {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2}, both},
        {"{\"a\": {\"b\": [{\"bounds\": [0,0,0,1,1,1]}]}, \"bounds\": [1,1,1,2,2,2],"
         " \"rotation\": [0,1,0,1,0,0,0,0,1]}",
         {0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2}, both},
        {"{\"source\": \"\xff\xfe\x01\", \"boxes\": [{\"bounds\": [-1e-3,0,0,1,1,0.5]}]}",
         {-1e-3, 0, 0, 1, 1, 0.5}, identity},
    };
    for (const Case& c : cases) {
        write_text(path, c.text);
        const kubox_native::BBoxParams params = kubox_native::load_bbox_params_file(path);
        EXPECT_EQ(params.bounds, c.bounds) << c.text;
        EXPECT_EQ(params.rotations, c.rotations) << c.text;
    }
}

TEST(BBoxParamsFile, ArraysThatAreNotNumberLists) {
    TempDir dir;
    const std::string path = dir.file("p.json");
    // null is not an array; a quoted number or nested rotation rows fail to parse; text that is
    // not valid JSON yields no boxes, not the complete ones before the error.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"boxes\": [{\"bounds\": null, \"rotation\": [1,0,0,0,1,0,0,0,1]}]}",
         "expected JSON number array"},
        {"{\"boxes\": [{\"bounds\": [0,0,0,1,1,\"1\"]}]}", "failed to parse JSON number array"},
        {"{\"boxes\": [{\"bounds\": [0,0,0,1,1,1], \"rotation\": [[1,0,0],[0,1,0],[0,0,1]]}]}",
         "failed to parse JSON number array"},
        // Not JSON: cut short, or a trailing comma.
        {"{\"boxes\": [{\"bounds\": [0,0,0,1,1,1]}", "no bbox params found in: " + path},
        {"{\"boxes\": [{\"bounds\": [0,0,0,1,1,1]},]}", "no bbox params found in: " + path},
    };
    for (const auto& [text, message] : cases) {
        write_text(path, text);
        EXPECT_EQ(error_of([&] { kubox_native::load_bbox_params_file(path); }), message) << text;
    }
}

TEST(SurfaceSidecar, IndicesFansAndTheTetrahedraOfTheMesh) {
    TempDir dir;
    const std::string path = dir.file("s.obj");
    write_text(path,
               "# comment\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nvn 0 0 1\n  v 9 9 9\n"
               "f 1/2/3 2//5 3\nf -1 -2 -3\nf 1 2 3 4 2\nf 1 2\n");
    // Comment and vn lines, and the indented v line, are not vertices: 4 remain, 12 coordinates;
    // the surface copies voxels from this mesh.
    kubox_native::GmshMesh tetra;
    tetra.voxels = {0, 1, 2, 3};
    const kubox_native::GmshMesh surface = kubox_native::load_obj_surface_as_gmsh(path, tetra);
    EXPECT_EQ(surface.vertices.size(), 12u);
    // Only the index before the first "/" is used, made 0-based; negative indices count back from
    // the last vertex (-1 is 3); the pentagon is fanned from its first vertex into three
    // triangles; the two-vertex face is dropped.
    EXPECT_EQ(surface.faces, (std::vector<std::size_t>{0, 1, 2,   // 1/2/3 2//5 3
                                                       3, 2, 1,   // -1 -2 -3
                                                       0, 1, 2, 0, 2, 3, 0, 3, 1}));
    EXPECT_EQ(surface.voxels, tetra.voxels);
}

TEST(SurfaceSidecar, Failures) {
    TempDir dir;
    const std::string path = dir.file("s.obj");
    const kubox_native::GmshMesh tetra;
    struct Case {
        const char* text;
        std::string message;
    };
    // Indices resolve against vertices read so far, so a face before the third vertex is out of
    // range; -4 reaches before the first of 3. The index-parsing messages name no path.
    const Case cases[] = {
        {"v 0 0\n", "malformed OBJ vertex line in: " + path},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 /2 3\n", "empty OBJ face vertex index"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2x 3\n", "invalid OBJ face vertex index: 2x"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "OBJ face index cannot be 0"},
        {"v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n", "OBJ face index out of range in: " + path},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf -4 1 2\n", "OBJ face index out of range in: " + path},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\n", "OBJ surface has no usable triangles: " + path},
    };
    for (const Case& c : cases) {
        write_text(path, c.text);
        EXPECT_EQ(error_of([&] { kubox_native::load_obj_surface_as_gmsh(path, tetra); }),
                  c.message)
            << c.text;
    }
}

TEST(ScoringSurface, SidecarWhenPresentElseOutwardBoundaryOfTheTetrahedra) {
    TempDir dir;
    const std::string msh = dir.file("cube.msh");
    engine_test::write_gmsh(msh, engine_test::cube_bar_mesh(1));
    const kubox_native::GmshMesh mesh = kubox_native::load_gmsh_mesh(msh);
    // 6 tetrahedra of 4 indices, and 12 boundary triangles of 3 indices.
    ASSERT_EQ(mesh.voxels.size(), 24u);
    ASSERT_EQ(mesh.faces.size(), 36u);  // boundary derived by the reader

    const kubox_native::GmshMesh fallback = kubox_native::scoring_surface_mesh(msh, mesh);
    EXPECT_EQ(fallback.faces.size(), 36u);
    // A signed volume of +1.0 for the unit cube shows the triangles face outward.
    EXPECT_DOUBLE_EQ(engine_test::signed_volume(fallback.vertices, fallback.faces), 1.0);
    EXPECT_EQ(fallback.voxels, mesh.voxels);

    // A directory named like the sidecar is not a sidecar.
    kubox_native::ensure_directories(msh + "__sf.obj");
    EXPECT_EQ(kubox_native::scoring_surface_mesh(msh, mesh).faces, fallback.faces);
    ::rmdir((msh + "__sf.obj").c_str());

    // The directory is removed first so this write can create the sidecar as a file.
    write_text(msh + "__sf.obj", engine_test::box_obj_quads(1, 1, 1));
    const kubox_native::GmshMesh sidecar = kubox_native::scoring_surface_mesh(msh, mesh);
    EXPECT_EQ(sidecar.faces.size(), 36u);  // 6 quads, 2 triangles each
    // The quads give the same outward volume as the derived boundary.
    EXPECT_DOUBLE_EQ(engine_test::signed_volume(sidecar.vertices, sidecar.faces), 1.0);
}

TEST(GmshMesh, FailuresNameThePath) {
    TempDir dir;
    const std::string missing = dir.file("missing.msh");
    // A missing file fails when its counts are read, naming the path.
    EXPECT_EQ(error_of([&] { kubox_native::load_gmsh_mesh(missing); }),
              "failed to read Gmsh counts: " + missing);
    kubox_native::GmshMesh flat;
    flat.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    flat.faces = {0, 1, 2};
    const std::string no_tets = dir.file("flat.msh");
    engine_test::write_gmsh(no_tets, flat);
    // A triangle-only mesh loads; require_tetrahedra is the step that rejects it.
    const kubox_native::GmshMesh loaded = kubox_native::load_gmsh_mesh(no_tets);
    EXPECT_EQ(error_of([&] { kubox_native::require_tetrahedra(loaded, no_tets); }),
              "mesh has no tetrahedra: " + no_tets);
}

TEST(PartitionsFile, ListsOfThePartitionsMember) {
    TempDir dir;
    const std::string path = dir.file("p.json");
    struct Case {
        const char* text;
        kubox_native::PartitionList partitions;
    };
    // Indices are sorted and deduplicated and empty lists dropped; in an object only the top-level
    // "partitions" member counts. In the mixed list 1.5, -3, "x" and null are dropped while 2.0
    // and "4" count, giving {2, 4, 7}; the largest std::uint64_t is kept and one more is dropped.
    const Case cases[] = {
        {"[[3,1,3],[],[2]]", {{1, 3}, {2}}},
        {"{\"partitions\": [[0, 1], [2]], \"other\": [[9]]}", {{0, 1}, {2}}},
        {"{\"mesh\": [[5]], \"partitions\": [[4]]}", {{4}}},
        // Whole numbers only, also written as decimals or digit strings;
        // lists nested deeper are not partitions.
        {"[[1.5, 7, -3, 2.0, \"4\", \"x\", null], [[8]], [6]]", {{2, 4, 7}, {6}}},
        {"[[18446744073709551615, 18446744073709551616]]", {{18446744073709551615ull}}},
        // The key's own value, not a text inside the mesh id.
        {"{\"mesh_id\": \"m\\\"partitions\", \"x\": [[7]], \"partitions\": [[4]]}", {{4}}},
        {"{\"meta\": {\"partitions\": [[9]]}, \"partitions\": [[4]]}", {{4}}},
    };
    for (const Case& c : cases) {
        write_text(path, c.text);
        EXPECT_EQ(kubox_native::load_partitions_file(path), c.partitions) << c.text;
    }
    // Lists with nothing usable fail differently from text holding no partitions array.
    for (const char* bad : {"[[-1]]", "[[]]"}) {
        write_text(path, bad);
        EXPECT_EQ(error_of([&] { kubox_native::load_partitions_file(path); }),
                  "no valid partitions found in: " + path);
    }
    // A key without a list, and a text that is not JSON (a file cut short
    // included), hold no partitions array.
    for (const char* bad : {"{\"partitions\": 3, \"other\": [[1]]}", "[[1], [2]", "[[1, 7-2]]", ""}) {
        write_text(path, bad);
        EXPECT_EQ(error_of([&] { kubox_native::load_partitions_file(path); }),
                  "no partitions array found in: " + path)
            << bad;
    }
}

}  // namespace
