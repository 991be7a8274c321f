/*
 * Tests run_refine_files end to end on small meshes and parameter files written by SearchFiles.
 * The tests cover shrinking a box around the unit cube, runs that take no step, recenter scans on
 * a box holding no tetrahedra, and failures that must leave no output directory. A run writes the
 * box directory together with native_stats.json. error_of turns a thrown runtime_error into its
 * message so that cases can compare texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"
#include "tests/engine/engine_fixtures.h"

namespace {

using engine_test::SearchFiles;
using kubox_native::NativeSearchConfig;

// A box 1.02 wide around the unit cube: two face moves of 0.01 make it the
// cube itself, and every further move loses score.
const std::vector<double> kWideBox = {-0.01, 0, 0, 1.01, 1, 1};

// Returns the what() text of a runtime_error thrown by action, or "no error" when action returns;
// any other exception type passes through to the test.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// Runs once with a surface sidecar and once scoring against the boundary of the tetrahedra; both
// must give the same result.
TEST(Refine, ShrinksAWideBoxToTheCubeInTwoSteps) {
    for (const bool sidecar : {false, true}) {
        SCOPED_TRACE(sidecar ? "with surface sidecar" : "boundary of the tetrahedra");
        SearchFiles files({kWideBox}, sidecar);
        NativeSearchConfig config;
        config.max_step = 10;
        const std::string out = files.out("refined");
        const kubox_native::NativeSearchResult result =
            kubox_native::run_refine_files(files.msh, files.params, out, config);
        EXPECT_EQ(result.command, "refine");
        // A refine run reports the given directory as both output_dir and output_path.
        EXPECT_EQ(result.output_dir, out);
        EXPECT_EQ(result.output_path, out);
        EXPECT_TRUE(result.axis_only);
        EXPECT_EQ(result.steps, 2u);
        EXPECT_EQ(result.exported_boxes, 1u);
        // The box is 1.02 by 1 by 1 and covers the cube fully. Its 0.02 of volume outside the cube
        // gives -0.02, and after two moves of 0.01 the score reaches 0.
        EXPECT_NEAR(result.initial_bbox_score, -0.02, 1e-12);
        EXPECT_NEAR(result.last_bbox_score, 0.0, 1e-12);
        const kubox_native::BBoxParams boxes = engine_test::read_boxes(out);
        const std::vector<double> unit = {0, 0, 0, 1, 1, 1};
        // The bounds come from adding moves, so they are compared within 1e-12 rather than
        // exactly.
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(boxes.bounds[k], unit[k], 1e-12) << k;
        const std::string stats = engine_test::read_file(out + "/native_stats.json");
        EXPECT_NE(stats.find("\"command\": \"refine\""), std::string::npos);
        EXPECT_NE(stats.find("\"steps\": 2,"), std::string::npos);
    }
}

// There are two ways to take no step. max_step 0 stops at once, and a box already equal to the
// cube has no move that raises its score. In both cases the exported bounds equal the input bit
// for bit.
TEST(Refine, NoStepLeavesTheInputBoxes) {
    struct Case {
        const char* name;
        std::vector<double> box;
        std::size_t max_step;
    };
    const Case cases[] = {
        {"max_step 0", kWideBox, 0},
        {"already optimal", {0, 0, 0, 1, 1, 1}, 10},
    };
    for (const Case& c : cases) {
        SearchFiles files({c.box});
        NativeSearchConfig config;
        config.max_step = c.max_step;
        const kubox_native::NativeSearchResult result =
            kubox_native::run_refine_files(files.msh, files.params, files.out("o"), config);
        EXPECT_EQ(result.steps, 0u) << c.name;
        EXPECT_EQ(result.last_bbox_score, result.initial_bbox_score) << c.name;
        EXPECT_EQ(engine_test::read_boxes(files.out("o")).bounds, c.box) << c.name;
    }
}

TEST(Refine, RecenterScansCountBoxesWithoutCandidates) {
    // The far box holds no tetrahedron: its recenter action is refused at
    // every scan, and the loop runs to max_step shrinking the boxes.
    SearchFiles files({kWideBox, {5, 5, 5, 6, 6, 6}});
    NativeSearchConfig config;
    config.max_step = 5;
    config.native_recenter = true;
    const kubox_native::NativeSearchResult result =
        kubox_native::run_refine_files(files.msh, files.params, files.out("o"), config);
    EXPECT_FALSE(result.axis_only);
    EXPECT_EQ(result.steps, 5u);
    // Each of the five steps counts one refused recenter and none is ever applied, yet the score
    // still rises through the shrinking moves.
    EXPECT_EQ(result.recenter_invalid, 5u);
    EXPECT_EQ(result.recenter_applies, 0u);
    EXPECT_GT(result.last_bbox_score, result.initial_bbox_score);
    const std::string line = kubox_native::result_json(result);
    // The refine block of the line reports the step count and both recenter counters.
    EXPECT_NE(line.find("\"steps\":5,\"recenter_applies\":0,\"recenter_invalid\":5,"),
              std::string::npos)
        << line;
}

// Each case changes either the config or the parameter file, and expects the message to start with
// message_start. No output directory may be left behind.
TEST(Refine, FailuresWriteNothing) {
    SearchFiles files({kWideBox});
    struct Case {
        const char* name;
        std::function<void(NativeSearchConfig&)> setup;
        std::string params_text;
        std::string message_start;
    };
    const Case cases[] = {
        {"odd scale count", [](NativeSearchConfig& c) { c.num_action_scale = 3; }, "",
         "failed to build native action scales"},
        {"unknown volume method", [](NativeSearchConfig& c) { c.volume_method = "area"; }, "",
         "unsupported volume method: area"},
        // Boxes that cannot be written back as JSON numbers are refused
        // before the search.
        {"infinite bound", [](NativeSearchConfig&) {},
         engine_test::bbox_params_text({{0, 0, 0, std::numeric_limits<double>::infinity(), 1, 1}}),
         "bbox params hold a value that is not finite (inf) in: " + files.params},
        {"NaN bound", [](NativeSearchConfig&) {},
         engine_test::bbox_params_text({{0, 0, 0, std::numeric_limits<double>::quiet_NaN(), 1, 1}}),
         "bbox params hold a value that is not finite (nan) in: " + files.params},
        // A box whose volume overflows cannot be scored: the run fails
        // instead of exporting the input with a score of -inf or nan.
        {"unscorable box", [](NativeSearchConfig&) {},
         engine_test::bbox_params_text({{0, 0, 0, 1e300, 1e300, 1}}),
         "failed to score the boxes of " + files.params + " against the shape (score "},
    };
    for (const Case& c : cases) {
        // The file is rewritten only for cases that supply text. The config cases must therefore
        // stay ahead of the file cases, because they rely on the wide box file that SearchFiles
        // wrote.
        if (!c.params_text.empty()) engine_test::write_text(files.params, c.params_text);
        NativeSearchConfig config;
        config.max_step = 3;
        c.setup(config);
        // &c - cases is the case's index, giving each run its own directory from out_0 to out_4 so
        // that one case's leftovers cannot mask another's.
        const std::string out = files.out(std::string("out_") + std::to_string(&c - cases));
        const std::string message =
            error_of([&] { kubox_native::run_refine_files(files.msh, files.params, out, config); });
        // The unscorable message continues with the score itself, which is why only the start of
        // the message is compared.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.name << ": " << message;
        EXPECT_FALSE(engine_test::exists(out)) << c.name;
    }
}

// The mesh has three vertices and one triangle face but no tetrahedron; the run is refused with a
// message naming the mesh path.
TEST(Refine, AMeshWithoutTetrahedraIsAnError) {
    SearchFiles files({kWideBox});
    kubox_native::GmshMesh flat;
    flat.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    flat.faces = {0, 1, 2};
    engine_test::write_gmsh(files.msh, flat);
    const std::string message = error_of([&] {
        kubox_native::run_refine_files(files.msh, files.params, files.out("o"),
                                       NativeSearchConfig());
    });
    EXPECT_EQ(message, "mesh has no tetrahedra: " + files.msh);
}

}  // namespace
