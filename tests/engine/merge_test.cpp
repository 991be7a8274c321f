/*
 * Tests partition adjacency and the merge command on a bar of three unit cubes, six tetrahedra
 * each, split one partition per cube. run_merge_files reads the mesh and partitions, merges
 * partitions, and writes a segment file listing those left, with ".bbox_params.json" and
 * ".native_stats.json" files beside it. The tests pin its counters across settings, the exact
 * output text and tilted fitting. They also check that bad input fails before any output directory
 * exists.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using engine_test::read_file;
using engine_test::TempDir;
using kubox_native::NativeMergeConfig;
using kubox_native::NativeSearchResult;

// Joins the integers from up to but excluding to, separator between; tet_range(0, 3, ",") gives
// "0,1,2", and from >= to gives an empty string.
std::string tet_range(std::size_t from, std::size_t to, const char* separator) {
    std::string text;
    for (std::size_t t = from; t < to; ++t) {
        if (t > from) text += separator;
        text += std::to_string(t);
    }
    return text;
}

// A bar of three unit cubes along x, one partition per cube.
struct BarFiles {
    // dir must be declared first: the path members below are initialised from it, in declaration
    // order.
    TempDir dir;
    std::string msh = dir.file("bar.msh");
    std::string partitions = dir.file("partitions.json");
    // The segment lies under merge/out/, which does not exist yet, so a test can see whether a
    // failed merge created directories.
    std::string segment = dir.file("merge/out/seg_fm.txt");

    // The default text puts tetrahedra 0-5, 6-11 and 12-17 in three partitions; a test passes
    // other text to try bad input.
    explicit BarFiles(const std::string& partitions_text =
                          "{\"partitions\": [[" + tet_range(0, 6, ",") + "], [" +
                          tet_range(6, 12, ",") + "], [" + tet_range(12, 18, ",") + "]]}") {
        engine_test::write_gmsh(msh, engine_test::cube_bar_mesh(3));
        engine_test::write_text(partitions, partitions_text);
    }
};

TEST(AdjacencyPairs, SharedFacesOrAllNonEmptyPairs) {
    const kubox_native::GmshMesh bar = engine_test::cube_bar_mesh(3);
    const kubox_native::PartitionList cubes = {{0, 1, 2, 3, 4, 5},
                                               {6, 7, 8, 9, 10, 11},
                                               {12, 13, 14, 15, 16, 17}};
    using Pairs = std::vector<std::vector<std::size_t>>;
    // With shared faces required only neighbouring cubes pair; without, every two non-empty
    // partitions do, so the end cubes 0 and 2 pair too.
    EXPECT_EQ(kubox_native::build_partition_adjacency_pairs(bar, cubes, true),
              (Pairs{{0, 1}, {1, 2}}));
    EXPECT_EQ(kubox_native::build_partition_adjacency_pairs(bar, cubes, false),
              (Pairs{{0, 1}, {0, 2}, {1, 2}}));
    // A single partition has nothing to pair with.
    EXPECT_TRUE(kubox_native::build_partition_adjacency_pairs(bar, {{0, 1}}, true).empty());
    // A tetrahedron listed twice belongs to the later partition: listed
    // first by itself it is taken over and no face separates partitions.
    const kubox_native::GmshMesh cube = engine_test::cube_bar_mesh(1);
    EXPECT_EQ(kubox_native::build_partition_adjacency_pairs(cube, {{0, 1, 2, 3, 4, 5}, {0}}, true),
              (Pairs{{0, 1}}));
    EXPECT_TRUE(
        kubox_native::build_partition_adjacency_pairs(cube, {{0}, {0, 1, 2, 3, 4, 5}}, true)
            .empty());
    // Indices beyond the mesh are ignored here, but keep a list non-empty.
    EXPECT_TRUE(kubox_native::build_partition_adjacency_pairs(cube, {{0, 1, 2, 3, 4, 5}, {99}},
                                                              true)
                    .empty());
    // Without the face test the out-of-mesh index still makes a pair, because its list is
    // non-empty.
    EXPECT_EQ(kubox_native::build_partition_adjacency_pairs(cube, {{0, 1, 2, 3, 4, 5}, {99}},
                                                            false),
              (Pairs{{0, 1}}));
}

TEST(Merge, CountersOverSettings) {
    struct Case {
        bool only_nearby;
        double merge_eps;
        std::size_t final_k;
        std::size_t steps, active, pairs, inserts, erases, queries;
    };
    // After final_k come the expected steps, active partitions, adjacency pairs, and candidate
    // inserts, erases and queries. final_k 2 stops after one merge and final_k 3 starts at its
    // target, making no query. Eps 0 makes one query and refuses it. Nearby-only rows see 2 pairs,
    // the others 3.
    const Case cases[] = {
        // Equal cubes: every merge keeps the total box volume (reward 0).
        {true, 0.02, 0, 2, 1, 2, 3, 3, 2},
        {true, -0.02, 0, 2, 1, 2, 3, 3, 2},
        {false, 0.02, 0, 2, 1, 3, 4, 4, 2},
        {true, 0.02, 2, 1, 2, 2, 3, 2, 1},
        {false, 0.02, 2, 1, 2, 3, 4, 3, 1},
        {true, 0.0, 0, 0, 3, 2, 2, 0, 1},  // reward 0 is not above -0
        {true, 0.02, 3, 0, 3, 2, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nearby " << c.only_nearby << " eps " << c.merge_eps
                                        << " final_k " << c.final_k);
        BarFiles files;
        // Fields in order: merge_eps, final_k, tilted (off here), only_nearby.
        const NativeMergeConfig config{c.merge_eps, c.final_k, false, c.only_nearby};
        const NativeSearchResult result =
            kubox_native::run_merge_files(files.msh, files.partitions, files.segment, config);
        EXPECT_EQ(result.command, "merge");
        // The result names no output directory, only the segment path.
        EXPECT_EQ(result.output_dir, "");
        EXPECT_EQ(result.output_path, files.segment);
        EXPECT_TRUE(result.axis_only);
        EXPECT_EQ(result.initial_partition_count, 3u);
        EXPECT_EQ(result.steps, c.steps);
        EXPECT_EQ(result.active_partition_count, c.active);
        EXPECT_EQ(result.exported_boxes, c.active);
        EXPECT_EQ(result.adjacency_pair_count, c.pairs);
        EXPECT_EQ(result.candidate_inserts, c.inserts);
        EXPECT_EQ(result.candidate_erases, c.erases);
        EXPECT_EQ(result.candidate_queries, c.queries);
        // The segment file opens with the active count on its own line; two characters suffice
        // because the count is one digit here.
        const std::string first_line = read_file(files.segment).substr(0, 2);
        EXPECT_EQ(first_line, std::to_string(c.active) + "\n");
    }
}

TEST(Merge, OutputFiles) {
    BarFiles files;
    // final_k 2 with nearby pairs merges once, joining cubes 0 and 1 into the box
    // [0,2]x[0,1]x[0,1] and leaving cube 2 alone.
    const NativeSearchResult result = kubox_native::run_merge_files(
        files.msh, files.partitions, files.segment, NativeMergeConfig{0.02, 2, false, true});
    // One partition per line, indices separated by spaces, with no newline after the last line.
    EXPECT_EQ(read_file(files.segment),
              "2\n" + tet_range(0, 12, " ") + "\n" + tet_range(12, 18, " "));
    EXPECT_EQ(read_file(files.segment + ".bbox_params.json"),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"source\": \"kubox_native_engine.run_merge_files\",\n"
              "  \"boxes\": [\n"
              "    {\"index\": 0, \"bounds\": [0,0,0,2,1,1], \"rotation\": [1,0,0,0,1,0,0,0,1], "
              "\"partition\": [" +
                  tet_range(0, 12, ",") +
                  "]},\n"
                  "    {\"index\": 1, \"bounds\": [2,0,0,3,1,1], \"rotation\": "
                  "[1,0,0,0,1,0,0,0,1], \"partition\": [" +
                  tet_range(12, 18, ",") +
                  "]}\n"
                  "  ]\n"
                  "}\n");
    // The box parameter file feeds the searches directly.
    EXPECT_EQ(kubox_native::load_bbox_params_file(files.segment + ".bbox_params.json").bounds,
              (std::vector<double>{0, 0, 0, 2, 1, 1, 2, 0, 0, 3, 1, 1}));
    // The elapsed value varies, so the text from its key up to the ",\n" ending its line is cut
    // out; the ",\n" left behind is the lone ",\n" line in the expected text.
    const std::string stats = read_file(files.segment + ".native_stats.json");
    const std::string elapsed = "  \"elapsed_sec\": ";
    const std::size_t at = stats.find(elapsed);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = stats.find(",\n", at);
    EXPECT_EQ(stats.substr(0, at) + stats.substr(end),
              "{\n"
              "  \"backend\": \"kubox-quarn-native\",\n"
              "  \"core\": \"kubox_native_engine\",\n"
              "  \"command\": \"merge\",\n"
              ",\n"
              "  \"initial_partition_count\": 3,\n"
              "  \"active_partition_count\": 2,\n"
              "  \"merge_steps\": 1,\n"
              "  \"adjacency_pair_count\": 2,\n"
              "  \"adjacency_only_nearby\": true,\n"
              "  \"tilted\": false,\n"
              "  \"ordered_delta_queue\": true,\n"
              "  \"candidate_inserts\": 3,\n"
              "  \"candidate_erases\": 2,\n"
              "  \"candidate_queries\": 1\n"
              "}\n");
    // result_json is compact, with no space after the colon.
    EXPECT_NE(kubox_native::result_json(result).find("\"merge_steps\":1,"), std::string::npos);
}

// Tilted fitting with final_k 0 merges all three cubes in two steps into one box whose extents
// must enclose the bar's 3 cubic units within 1e-9.
TEST(Merge, TiltedFitsOfTheBar) {
    BarFiles files;
    const NativeSearchResult result = kubox_native::run_merge_files(
        files.msh, files.partitions, files.segment, NativeMergeConfig{0.02, 0, true, true});
    EXPECT_FALSE(result.axis_only);
    EXPECT_EQ(result.steps, 2u);
    const kubox_native::BBoxParams boxes =
        kubox_native::load_bbox_params_file(files.segment + ".bbox_params.json");
    ASSERT_EQ(boxes.bounds.size(), 6u);
    const double volume = (boxes.bounds[3] - boxes.bounds[0]) *
                          (boxes.bounds[4] - boxes.bounds[1]) *
                          (boxes.bounds[5] - boxes.bounds[2]);
    EXPECT_NEAR(volume, 3.0, 1e-9);
}

TEST(Merge, BadPartitionsFailBeforeAnyOutput) {
    struct Case {
        const char* name;
        std::string partitions;
        std::string message_start;
    };
    // The first text is a bare array naming index 18, one past the mesh's tetrahedra 0 to 17; the
    // second leaves nothing once -1 is dropped. Each message ends with the partitions path.
    const Case cases[] = {
        {"index beyond the mesh", "[[0, 1, 2], [17, 18]]",
         "partition tetrahedron index 18 out of range (mesh has 18 tetrahedra) in: "},
        {"nothing to read", "{\"partitions\": [[-1]]}", "no valid partitions found in: "},
    };
    for (const Case& c : cases) {
        BarFiles files(c.partitions);
        try {
            kubox_native::run_merge_files(files.msh, files.partitions, files.segment,
                                          NativeMergeConfig{0.02, 0, false, true});
            FAIL() << c.name;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message_start + files.partitions) << c.name;
        }
        // Neither failure may leave the merge directory behind.
        EXPECT_FALSE(engine_test::exists(files.dir.file("merge"))) << c.name;
    }
}

TEST(Merge, AMeshWithoutTetrahedraIsAnError) {
    // The partitions text is valid, so the failure must come from the single-triangle mesh, and
    // the message names the mesh path.
    BarFiles files("[[0]]");
    kubox_native::GmshMesh flat;
    flat.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    flat.faces = {0, 1, 2};
    engine_test::write_gmsh(files.msh, flat);
    try {
        kubox_native::run_merge_files(files.msh, files.partitions, files.segment,
                                      NativeMergeConfig{0.02, 0, false, true});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "mesh has no tetrahedra: " + files.msh);
    }
}

}  // namespace
