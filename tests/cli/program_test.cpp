// The program run as a process: usage, exit statuses, error lines and the
// output line of every single-stage command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "tests/cli/test_support.h"

namespace {

using kubox_cli_test::box_obj;
using kubox_cli_test::grid_msh;
using kubox_cli_test::l_shape_obj;
using kubox_cli_test::path_exists;
using kubox_cli_test::ProgramRun;
using kubox_cli_test::read_file;
using kubox_cli_test::TempDir;
using kubox_cli_test::write_file;

// Every test runs the binary whose path the build supplies in KUBOX_NATIVE_PROGRAM, and gets back
// the exit code with standard output and standard error captured separately.
ProgramRun run(const std::vector<std::string>& args) {
  return kubox_cli_test::run_program(KUBOX_NATIVE_PROGRAM, args);
}

// This counts newline characters rather than lines, so text without a final newline comes out one
// short: "a\nb\n" gives 2. The tests use a count of 1 to check that a command printed exactly one
// finished line.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// With a start position of 0, rfind can only match at index 0, so this is a prefix test; an empty
// head always matches.
bool starts_with(const std::string& text, const std::string& head) {
  return text.rfind(head, 0) == 0;
}

// With no arguments the program prints the 16-line command list to standard output, writes nothing
// to standard error and exits 1. --help and -h print the same text and exit 0.
TEST(Program, UsageAndHelp) {
  const ProgramRun bare = run({});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(line_count(bare.out), 16u);
  EXPECT_TRUE(starts_with(bare.out, "kubox-quarn-native commands:\n  normalize --input model.obj"));
  EXPECT_NE(bare.out.find("\n  batch-summary --manifest runs/native/native_pipeline.jsonl\n"),
            std::string::npos);
  EXPECT_EQ(bare.err, "");
  // Both help spellings must match the bare run's output byte for byte, so the help text has one
  // source.
  for (const char* help : {"--help", "-h"}) {
    const ProgramRun asked = run({help});
    EXPECT_EQ(asked.exit_code, 0);
    EXPECT_EQ(asked.out, bare.out);
  }
}

// Each bad call must exit 2, print nothing to standard output, and write one line to standard
// error: the program name, a colon, then the message. The cases show these rules. Command names
// are case-sensitive, so "Normalize" is unknown. After a command, -h is not help. An empty value
// such as --msh "" counts as missing. An option at the very end with no value is missing too.
TEST(Program, FailuresAreOneLineWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"Normalize"}, "unknown kubox-quarn-native command: Normalize"},
      {{"obj-info", "-h"}, "obj-info requires --input"},
      {{"obj-info"}, "obj-info requires --input"},
      {{"gmsh-info", "--msh", ""}, "gmsh-info requires --msh"},
      {{"normalize", "--input", "a.obj"}, "normalize requires --input and --output"},
      {{"split-obj-parts", "--input", "a.obj"}, "split-obj-parts requires --input and --output_dir"},
      {{"partition-coacd", "--msh", "t.msh", "--output", "p.json"},
       "partition-coacd requires --msh, --coacd_dir, and --output"},
      {{"partition-bsp", "--msh", "t.msh", "--bsp_obj", "b.obj", "--output"},
       "partition-bsp requires --msh, --bsp_obj, and --output"},
      {{"merge", "--msh", "t.msh"}, "merge requires --msh, --partitions, and --output_segment"},
      {{"refine"}, "refine requires --msh, --bbox_params, and --output_dir"},
      {{"mcts"}, "mcts requires --msh, --bbox_params, and --output_dir"},
      {{"refine-mcts"},
       "refine-mcts requires --msh, --bbox_params, --refine_output_dir, and --mcts_output_dir"},
      // A value is never read as an option name.
      {{"normalize", "--input", "--output", "x.obj"}, "normalize requires --input and --output"},
  };
  // The expected message goes with each failed check, so a failure names the case that caused it.
  for (const Case& c : cases) {
    const ProgramRun result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_EQ(result.err, "kubox-quarn-native: " + c.message + "\n");
    EXPECT_EQ(result.out, "");
  }
}

// l.obj gives 12 vertices and 8 faces. quad.obj counts its four-vertex face once and its bare "f"
// line not at all. grid_msh(1) gives 8 vertices, 24 faces and 6 voxels. A missing OBJ fails with
// exit 2, and so does an msh file that holds only a node section.
TEST(Program, MeshInformation) {
  TempDir dir;
  write_file(dir.file("l.obj"), l_shape_obj());
  write_file(dir.file("quad.obj"), "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\nf\n");
  write_file(dir.file("grid.msh"), grid_msh(1));
  // This file has only a $Nodes block, so gmsh-info reports a read failure and exit 2 rather than
  // counts of zero.
  write_file(dir.file("nodes.msh"), "$Nodes\n1\n1 0 0 0\n$EndNodes\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"obj-info", "--input", dir.file("l.obj")}, 0, "{\"vertices\":12,\"faces\":8}\n", ""},
      {{"obj-info", "--input", dir.file("quad.obj")}, 0, "{\"vertices\":4,\"faces\":1}\n", ""},
      {{"obj-info", "--input", dir.file("none.obj")}, 2, "",
       "kubox-quarn-native: failed to open OBJ input: " + dir.file("none.obj") + "\n"},
      {{"gmsh-info", "--msh", dir.file("grid.msh")}, 0,
       "{\"vertices\":8,\"faces\":24,\"voxels\":6}\n", ""},
      {{"gmsh-info", "--msh", dir.file("nodes.msh")}, 2, "",
       "kubox-quarn-native: failed to read Gmsh counts: " + dir.file("nodes.msh") + "\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun result = run(c.args);
    // The command name goes with the check, because obj-info and gmsh-info cases share this loop.
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// An invalid --target is rejected with exit 2 before anything is written. A valid run may name the
// input file as its own output, which rewrites the file in place.
TEST(Program, NormalizeCommand) {
  TempDir dir;
  write_file(dir.file("l.obj"), l_shape_obj());
  const ProgramRun bad_target =
      run({"normalize", "--input", dir.file("l.obj"), "--output", dir.file("l.obj"), "--target", "big"});
  EXPECT_EQ(bad_target.exit_code, 2);
  EXPECT_EQ(bad_target.err, "kubox-quarn-native: invalid number: big\n");
  // The file must still match the original, which proves the number was checked before any output
  // was opened.
  EXPECT_EQ(read_file(dir.file("l.obj")), l_shape_obj());

  // With unit_bbox mode, mean centering and target 2, the one-line JSON report holds the vertex
  // count and bounding box from before the change, then the scale, then an "after" block.
  const ProgramRun done = run({"normalize", "--input", dir.file("l.obj"), "--output", dir.file("l.obj"),
                               "--mode", "unit_bbox", "--center", "mean", "--target", "2"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_TRUE(starts_with(done.out, "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\","
                                    "\"before\":{\"vertex_count\":12,\"bbox_min\":[0,0,0]"));
  EXPECT_NE(done.out.find(",\"scale\":1,\"after\":{"), std::string::npos);  // 2 / largest extent 2
  EXPECT_EQ(line_count(done.out), 1u);
  // The rewritten file keeps the input's leading comment line and the six-vertex face as one
  // polygon, so faces are not triangulated here.
  const std::string rewritten = read_file(dir.file("l.obj"));
  EXPECT_TRUE(starts_with(rewritten, "# L-shaped prism\nv "));
  EXPECT_NE(rewritten.find("\nf 1 6 5 4 3 2\n"), std::string::npos);
}

// A mesh, its CoACD-style part directory and a BSP segmentation file.
struct PartitionScene {
  // The scene's files live in this temporary directory, and every test that builds a scene gets
  // its own directory.
  TempDir dir;
  // Writes grid_msh(2) and one OBJ file holding two named objects, a and b, each a closed box from
  // box_obj. Splitting that file yields the two CoACD-style parts.
  PartitionScene() {
    write_file(dir.file("grid.msh"), grid_msh(2));
    write_file(dir.file("coacd_parts.obj"),
               "o a\n" + box_obj(0, 0, 0, 1, 2, 2, true) + "o b\n" + box_obj(0.6, 0, 0, 2, 2, 1, true));
  }
};

// split-obj-parts reports the input path, the output directory, split_on_usemtl false and 2 parts.
// partition-coacd then reads that directory. It runs here with --coacd in place of --coacd_dir,
// and it still succeeds.
TEST(Program, SplitAndPartitionCommands) {
  PartitionScene scene;
  const std::string coacd = scene.dir.file("coacd");
  const ProgramRun split = run({"split-obj-parts", "--input", scene.dir.file("coacd_parts.obj"),
                                "--output_dir", coacd});
  ASSERT_EQ(split.exit_code, 0) << split.err;
  EXPECT_EQ(split.out, "{\"command\":\"split-obj-parts\",\"input\":\"" + scene.dir.file("coacd_parts.obj") +
                           "\",\"output_dir\":\"" + coacd + "\",\"split_on_usemtl\":false,\"parts\":2}\n");
  // The combined file beside the parts is not taken for a part.
  write_file(coacd + "/coacd_parts.obj", read_file(scene.dir.file("coacd_parts.obj")));

  // With partition_threads "auto" the chosen thread count is not pinned. So the report's start and
  // its end are checked apart, and the number between them is skipped. The grid has 48 tetrahedra
  // in 4 partitions, and one component is empty.
  const std::string summary_tail =
      ",\"part_obj_count\":2,\"tet_count\":48,\"partition_count\":4,\"empty_component_count\":1}\n";
  const ProgramRun coacd_run = run({"partition-coacd", "--msh", scene.dir.file("grid.msh"), "--coacd", coacd,
                                    "--output", scene.dir.file("coacd.json"), "--partition_threads", "auto"});
  ASSERT_EQ(coacd_run.exit_code, 0) << coacd_run.err;
  EXPECT_TRUE(starts_with(coacd_run.out,
                          "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"command\":"
                          "\"partition-coacd\",\"init_type\":\"coacd\",\"rotate_y_minus_90\":false,"
                          "\"partition_threads\":"));
  // part_obj_count stays 2 although coacd_parts.obj was copied into the directory. So only files
  // named as parts are read, not every OBJ file there.
  EXPECT_NE(coacd_run.out.find(summary_tail), std::string::npos);

  // A part directory that does not exist fails with exit 2, and the error names that directory.
  const ProgramRun empty_dir = run({"partition-coacd", "--msh", scene.dir.file("grid.msh"), "--coacd_dir",
                                    scene.dir.path + "/nothing", "--output", scene.dir.file("x.json")});
  EXPECT_EQ(empty_dir.exit_code, 2);
  EXPECT_EQ(empty_dir.err, "kubox-quarn-native: failed to open OBJ directory: " + scene.dir.path + "/nothing\n");
}

// bsp3.obj has three pieces. Object a is split in two by its usemtl line, and object "far" lies
// away from the grid. All three count as parts, so here a material line does start a new piece.
// The rotation flag and one thread are reported, and parts are written to bsp_parts beside the
// output file.
TEST(Program, PartitionBspUsesExactlyThisSplit) {
  PartitionScene scene;
  // Rotated by -90 degrees about y, [0,2]x[0,2]x[-2,0] covers the grid.
  write_file(scene.dir.file("bsp3.obj"), "o a\n" + box_obj(0, 0, -2, 2, 2, -1, true) + "usemtl m\n" +
                                             box_obj(0, 0, -1, 2, 2, 0, true) + "o far\n" +
                                             box_obj(7, 7, 7, 8, 8, 8, true));
  write_file(scene.dir.file("bsp1.obj"), box_obj(0, 0, -2, 2, 2, 0));
  const std::string out = scene.dir.file("out/bsp.json");
  ::mkdir(scene.dir.file("out").c_str(), 0755);
  const ProgramRun first = run({"partition-bsp", "--msh", scene.dir.file("grid.msh"), "--bsp_obj",
                                scene.dir.file("bsp3.obj"), "--output", out, "--mesh_id", "m\"1"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("\"rotate_y_minus_90\":true,\"partition_threads\":1,\"part_obj_count\":3,"),
            std::string::npos);
  EXPECT_TRUE(path_exists(scene.dir.file("out/bsp_parts/part_0002.obj")));
  // The JSON file uses ": " spacing. The quote inside --mesh_id is written escaped, as \".
  EXPECT_NE(read_file(out).find("\"mesh_id\": \"m\\\"1\","), std::string::npos);

  // A second run writes to the same output, this time from a single box that covers the whole
  // grid.
  const ProgramRun second = run({"partition-bsp", "--msh", scene.dir.file("grid.msh"), "--bsp_obj",
                                 scene.dir.file("bsp1.obj"), "--output", out});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("\"part_obj_count\":1,\"tet_count\":48,\"partition_count\":1,"
                            "\"empty_component_count\":0}"),
            std::string::npos)
      << second.out;
  // The first run wrote part_0001.obj and the second run removed it. A smaller split leaves no
  // stale parts beside the new ones.
  EXPECT_FALSE(path_exists(scene.dir.file("out/bsp_parts/part_0001.obj")));
}

// These steps run in order, and each reads the one before it: split, partition-coacd, merge, then
// refine, mcts and refine-mcts. All of them use the bbox_params file that merge writes.
TEST(Program, SearchStageCommands) {
  PartitionScene scene;
  const std::string msh = scene.dir.file("grid.msh");
  ASSERT_EQ(run({"split-obj-parts", "--input", scene.dir.file("coacd_parts.obj"), "--output_dir",
                 scene.dir.file("coacd")})
                .exit_code,
            0);
  ASSERT_EQ(run({"partition-coacd", "--msh", msh, "--coacd_dir", scene.dir.file("coacd"), "--output",
                 scene.dir.file("p.json")})
                .exit_code,
            0);

  const std::string segment = scene.dir.file("seg.txt");
  // merge accepts --output in place of --output_segment. --no_tilted shows up in the report as
  // "axis_only":true.
  const ProgramRun merge = run({"merge", "--msh", msh, "--partitions", scene.dir.file("p.json"), "--output",
                                segment, "--no_tilted", "--final_k", "2"});
  ASSERT_EQ(merge.exit_code, 0) << merge.err;
  EXPECT_TRUE(starts_with(merge.out, "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\","
                                     "\"core\":\"kubox_native_engine\",\"command\":\"merge\",\"axis_only\":true"));
  EXPECT_NE(merge.out.find("\"output_path\":\"" + segment + "\""), std::string::npos);
  EXPECT_EQ(line_count(merge.out), 1u);
  // merge writes its box parameters next to the segment, with ".bbox_params.json" added to the
  // segment's file name. Every later stage needs this file.
  const std::string bbox_params = segment + ".bbox_params.json";
  ASSERT_TRUE(path_exists(bbox_params));

  const ProgramRun refine = run({"refine", "--msh", msh, "--bbox_params", bbox_params, "--output_dir",
                                 scene.dir.file("refined"), "--max_step", "2"});
  ASSERT_EQ(refine.exit_code, 0) << refine.err;
  EXPECT_NE(refine.out.find("\"command\":\"refine\""), std::string::npos);

  // The prior file is a JSON object, not a bare array. Only the first array inside it is read as
  // the logits.
  write_file(scene.dir.file("prior.json"), "{\"logits\": [0.5, -1, 2e-3]}");
  const ProgramRun mcts = run({"mcts", "--msh", msh, "--bbox_params", bbox_params, "--output_dir",
                               scene.dir.file("searched"), "--mcts_iter", "3", "--max_step", "2",
                               "--prior_logits_file", scene.dir.file("prior.json"), "--transposition_table"});
  ASSERT_EQ(mcts.exit_code, 0) << mcts.err;
  EXPECT_NE(mcts.out.find("\"command\":\"mcts\""), std::string::npos);

  const ProgramRun combined = run({"refine-mcts", "--msh", msh, "--bbox_params", bbox_params,
                                   "--refine_output_dir", scene.dir.file("r"), "--mcts_output_dir",
                                   scene.dir.file("m"), "--max_step", "2", "--mcts_iter", "2",
                                   "--mcts_max_step", "2"});
  ASSERT_EQ(combined.exit_code, 0) << combined.err;
  // refine-mcts prints both stage reports on one line, with the refine report and then the mcts
  // report.
  EXPECT_EQ(line_count(combined.out), 1u);
  EXPECT_NE(combined.out.find("\"command\":\"refine\""), std::string::npos);
  EXPECT_NE(combined.out.find("\"command\":\"mcts\""), std::string::npos);

  const ProgramRun missing_logits = run({"mcts", "--msh", msh, "--bbox_params", bbox_params, "--output_dir",
                                         scene.dir.file("x"), "--mcts_iter", "1", "--value_logits_file",
                                         scene.dir.file("none.json")});
  // A missing value-logits file fails with exit 2 and prints no report, so the options' files are
  // loaded before the search writes any output.
  EXPECT_EQ(missing_logits.exit_code, 2);
  EXPECT_EQ(missing_logits.err, "kubox-quarn-native: failed to open file: " + scene.dir.file("none.json") + "\n");
  EXPECT_EQ(missing_logits.out, "");
}

}  // namespace
