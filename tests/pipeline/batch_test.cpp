// run-batch over a tiny data set, through the program and the stand-ins.
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/text_utils.h"
#include "cli/work_dir_lock.h"
#include "tests/pipeline/test_support.h"

namespace {

using kubox_test::lines_of;
using kubox_test::read_file;
using kubox_test::ScratchDir;
using kubox_test::write_file;

// <root>/<category>/<model>/model.obj (+ bsp_seg.obj), a model directory
// without a model and a hidden directory.
void build_data_set(const ScratchDir& dir) {
  // Five model.obj files exist, but only four meshes are expected later. The no_model directory
  // has no model file, and the .hidden category starts with a dot. In byte order the rows are
  // chair__c1, chair__c2, lamp__l1 and table__t1, so index 2 in the manifest is the lamp.
  write_file(dir / "data/chair/c1/model.obj", kubox_test::cube_obj());
  write_file(dir / "data/chair/c2/model.obj", kubox_test::l_shape_obj());
  write_file(dir / "data/lamp/l1/model.obj", kubox_test::cube_obj(2.0));
  write_file(dir / "data/lamp/l1/bsp_seg.obj", kubox_test::cube_halves_obj());
  write_file(dir / "data/table/t1/model.obj", kubox_test::l_shape_obj());
  kubox_test::make_dirs(dir / "data/table/no_model");
  write_file(dir / "data/.hidden/h1/model.obj", kubox_test::cube_obj());
}

// Puts the tool options first and the quick pipeline options next, so each test only appends the
// flags it varies.
std::vector<std::string> batch_argv(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {kubox_test::program_path(), "run-batch"};
  for (const std::string& a : kubox_test::standin_tool_options()) argv.push_back(a);
  for (const std::string& a : kubox_test::quick_pipeline_options()) argv.push_back(a);
  for (const std::string& a : extra) argv.push_back(a);
  return argv;
}


// The manifest line without the keys that say how and how long a mesh ran.
std::string without_run_keys(std::string line) {
  // Each key is cut from where it starts up to, but not including, the next comma or closing
  // brace, so the separator before the following key stays. For example, `"elapsed_sec":1.5,"x":1`
  // becomes `,"x":1`. If neither character follows, end is npos and erase removes the rest of the
  // line. Both manifests are cut the same way, so they can still be compared.
  for (const char* key : {"\"pipeline_execution\":\"", "\"elapsed_sec\":"}) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t end = line.find_first_of(",}", at + std::string(key).size());
    line.erase(at, end - at);
  }
  return line;
}

// Makes every path of a manifest relative to its output root.
std::string relative_to(std::string text, const std::string& root) {
  // The search starts over from the front after each replacement and stops once no copy of root is
  // left. "<root>" holds no '/', so it cannot contain an absolute root.
  for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
  return text;
}

// Runs the same four meshes once with the default settings and once with four workers, then
// compares the two manifests line by line. The parallel records must match the sequential ones, in
// the same row order, once the execution and timing keys are removed and each output root is
// replaced by one placeholder.
TEST(RunBatch, ParallelWorkersGiveTheSequentialManifest) {
  ScratchDir dir;
  build_data_set(dir);
  const auto sequential = kubox_test::run_program(
      batch_argv({"--data_root", dir / "data", "--output_root", dir / "seq", "--edge_length", "0.6"}));
  ASSERT_EQ(sequential.exit_code, 0) << sequential.err;
  // With no --jobs the summary on stdout reports in-process execution with one job, and all four
  // discovered meshes are attempted and succeed.
  EXPECT_NE(sequential.out.find("\"pipeline_execution\":\"in_process\",\"jobs\":1,\"mesh_count\":4,\"attempted\":4,"
                                "\"success\":4,\"failed\":0,"),
            std::string::npos)
      << sequential.out;
  // rfind(…, 0) == 0 is a starts-with test. The mesh list written into the output root must begin
  // with the chair__c1 row, which holds the category__model id and the absolute input path.
  EXPECT_EQ(read_file(dir / "seq/native_meshes.tsv").rfind("chair__c1\t" + (dir / "data/chair/c1/model.obj") + "\n", 0), 0u);
  const auto parallel = kubox_test::run_program(
      batch_argv({"--data_root", dir / "data", "--output_root", dir / "par", "--edge_length", "0.6", "--jobs", "4"}));
  ASSERT_EQ(parallel.exit_code, 0) << parallel.err;
  EXPECT_NE(parallel.out.find("\"pipeline_execution\":\"subprocess_parallel\",\"jobs\":4,\"mesh_count\":4,"),
            std::string::npos);

  const std::vector<std::string> seq_lines = lines_of(read_file(dir / "seq/native_pipeline.jsonl"));
  const std::vector<std::string> par_lines = lines_of(read_file(dir / "par/native_pipeline.jsonl"));
  ASSERT_EQ(seq_lines.size(), 4u);
  ASSERT_EQ(par_lines.size(), 4u);
  for (std::size_t i = 0; i < seq_lines.size(); ++i) {
    // Both sides are normalised, so only real differences in the records, or in their order, fail
    // this check.
    EXPECT_EQ(relative_to(without_run_keys(seq_lines[i]), dir / "seq"), relative_to(without_run_keys(par_lines[i]), dir / "par"));
    EXPECT_NE(par_lines[i].find("\"pipeline_execution\":\"subprocess_parallel\""), std::string::npos);
  }
  // Category rule: chair and table get the epsilon of their rule, the
  // given edge length stays; a lamp has no rule.
  EXPECT_NE(seq_lines[0].find("\"mesh_id\":\"chair__c1\""), std::string::npos);
  EXPECT_NE(seq_lines[0].find("\"tetra_default_source\":\"kubox_chair_table\",\"tetra_epsilon\":\"0.004\","
                              "\"tetra_edge_length\":\"0.6\""),
            std::string::npos);
  // The lamp row has no category rule, so its source and epsilon are empty strings while the given
  // edge length is still recorded.
  EXPECT_NE(seq_lines[2].find("\"tetra_default_source\":\"\",\"tetra_epsilon\":\"\",\"tetra_edge_length\":\"0.6\""),
            std::string::npos);
  EXPECT_EQ(seq_lines[0].find("\"error\""), std::string::npos);
  // Each mesh also leaves its own stats file in its work directory under the parallel root.
  EXPECT_EQ(kubox_cli::json_string_value(read_file(dir / "par/chair__c2/native_pipeline_stats.json"), "status", ""), "success");
}

// --batch_subprocess runs every mesh as a separate copy of the program. The batch is SIGKILLed
// while the third mesh blocks, then rerun with --resume_success after the FIFO is replaced by a
// real mesh.
TEST(RunBatch, KilledBatchKeepsFinishedRecordsAndResumes) {
  ScratchDir dir;
  write_file(dir / "m/a.obj", kubox_test::cube_obj());
  write_file(dir / "m/b.obj", kubox_test::l_shape_obj());
  // The third mesh's input is a FIFO: reading it blocks until a writer
  // comes, so the batch is still running when it is killed.
  ASSERT_EQ(mkfifo((dir / "m/c.obj").c_str(), 0600), 0);
  write_file(dir / "list.tsv", "a\t" + (dir / "m/a.obj") + "\nb\t" + (dir / "m/b.obj") + "\nc\t" + (dir / "m/c.obj") + "\n");
  const std::vector<std::string> argv =
      batch_argv({"--mesh_list", dir / "list.tsv", "--output_root", dir / "out", "--batch_subprocess"});
  // The pid makes the marker unique to this test process. Processes started while the variable is
  // set are the ones marked_processes later looks for.
  const std::string marker = "killed-batch-" + std::to_string(getpid());
  const kubox_test::ScopedEnv marked(kubox_test::kMarkerVariable, marker);
  kubox_test::BackgroundRun background(kubox_test::start_program(argv));
  const pid_t batch = background.pid;
  ASSERT_GT(batch, 0);
  const std::string manifest = dir / "out/native_pipeline.jsonl";
  // Wait until the third mesh's pipeline is blocked on its input.
  for (int i = 0; i < 3000 && !kubox_test::exists(dir / "out/c/logs/normalize.log"); ++i) usleep(10000);
  // A further 200 ms gives that pipeline time to reach its blocking read on the FIFO.
  usleep(200000);
  // SIGKILL cannot be caught, so the batch gets no chance to clean up. Everything checked below is
  // what the kill leaves behind.
  ASSERT_EQ(kill(batch, SIGKILL), 0);
  int status = 0;
  // Reaps the killed batch so its exit status is collected.
  waitpid(background.release(), &status, 0);
  // The third mesh's pipeline, blocked on its input, dies with the batch.
  for (int i = 0; i < 200 && !kubox_test::marked_processes(marker).empty(); ++i) usleep(10000);
  EXPECT_TRUE(kubox_test::marked_processes(marker).empty());
  // The lock on the third mesh's work directory must not be held once its holder is dead, or the
  // resumed run could not use it.
  EXPECT_FALSE(kubox_cli::work_dir_in_use(dir / "out/c"));

  // Records are written as each mesh finishes. The two finished meshes keep theirs, and no partial
  // line is left for the killed one.
  const std::vector<std::string> kept = lines_of(read_file(manifest));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].find("\"mesh_id\":\"a\""), std::string::npos);
  EXPECT_NE(kept[1].find("\"mesh_id\":\"b\""), std::string::npos);
  for (const std::string& line : kept) EXPECT_EQ(kubox_cli::json_string_value(line, "status", ""), "success");

  // The FIFO is removed first, so write_file creates a regular file rather than writing into the
  // pipe.
  ASSERT_EQ(unlink((dir / "m/c.obj").c_str()), 0);
  write_file(dir / "m/c.obj", kubox_test::cube_obj());
  // With --resume_success the earlier successes are reused and only c is run, this time
  // in-process. The summary still counts all three as attempted and successful.
  const auto resumed = kubox_test::run_program(
      batch_argv({"--mesh_list", dir / "list.tsv", "--output_root", dir / "out", "--resume_success"}));
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("\"attempted\":3,\"success\":3,\"failed\":0,"), std::string::npos) << resumed.out;
  const std::vector<std::string> lines = lines_of(read_file(manifest));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"pipeline_execution\":\"resume_success\""), std::string::npos);
  // A reused record reports return code 0 and zero elapsed time.
  EXPECT_NE(lines[0].find("\"return_code\":0,\"elapsed_sec\":0}"), std::string::npos);
  EXPECT_NE(lines[1].find("\"pipeline_execution\":\"resume_success\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"pipeline_execution\":\"in_process\""), std::string::npos) << lines[2];
}

// Six rows reach the batch: four ids that are unsafe as directory names, then the same id twice
// with a missing input. The batch runs with three workers and appends to an existing manifest.
TEST(RunBatch, HostileOrRepeatedMeshIdsAreRefusedInTheirRecords) {
  ScratchDir dir;
  write_file(dir / "list.tsv",
             "..\tm.obj\n"
             "../escape\tm.obj\n"
             "-reuse\tm.obj\n"
             "ctl\x01id\tm.obj\n"
             "dup\t" + (dir / "missing.obj") + "\n"
             "dup\t" + (dir / "missing.obj") + "\n");
  // Appending in parallel: whatever order the workers finish in, the
  // earlier content stays first and the new records follow in row order.
  write_file(dir / "out/root/native_pipeline.jsonl", "{\"earlier\":1}\n");
  const auto run = kubox_test::run_program(batch_argv(
      {"--mesh_list", dir / "list.tsv", "--output_root", dir / "out/root", "--jobs", "3", "--append_manifest"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The batch itself exits 0 even though every mesh fails. Each failure is reported in its own
  // record, not through the exit code.
  EXPECT_NE(run.out.find("\"mesh_count\":6,\"attempted\":6,\"success\":0,\"failed\":6,"), std::string::npos) << run.out;
  std::vector<std::string> lines = lines_of(read_file(dir / "out/root/native_pipeline.jsonl"));
  // One earlier line plus six new records.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.front(), "{\"earlier\":1}");
  lines.erase(lines.begin());
  // The first "dup" row passes the id checks and fails inside run-pipeline, so its error is
  // checked separately at index 4. Only the second occurrence is refused as a duplicate.
  const std::vector<std::string> errors = {
      "refused mesh: mesh id names a relative directory: ..",
      "refused mesh: mesh id contains '/': ../escape",
      "refused mesh: mesh id starts with '-': -reuse",
      "refused mesh: mesh id contains a control character: ctl\x01id",
      "",
      "refused mesh: duplicate mesh id: dup",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(kubox_cli::json_string_value(lines[i], "status", ""), "failed") << lines[i];
    if (!errors[i].empty()) {
      EXPECT_EQ(kubox_cli::json_string_value(lines[i], "error", ""), errors[i]) << lines[i];
    }
  }
  EXPECT_NE(lines[4].find("\"error\":\"run-pipeline exited with code 2\""), std::string::npos) << lines[4];
  // "../escape" joined to out/root would resolve to out/escape. Its absence shows the id was
  // refused before any directory was made.
  EXPECT_FALSE(kubox_test::exists(dir / "out/escape"));
  EXPECT_FALSE(kubox_test::exists(dir / "out/root/-reuse"));
}

// The tools of a mesh inherit no descriptor of the batch: neither the
// manifest nor the log of an in-process pipeline run.
TEST(RunBatch, ToolsInheritNoDescriptorOfTheBatch) {
  ScratchDir dir;
  write_file(dir / "a.obj", kubox_test::cube_obj());
  write_file(dir / "list.tsv", "m1\t" + (dir / "a.obj") + "\nm2\t" + (dir / "a.obj") + "\n");
  // A surface tool that lists its open descriptors and fails.
  write_file(dir / "fd-lister", "#!/bin/sh\nls -l /proc/self/fd\nexit 1\n");
  ASSERT_EQ(chmod((dir / "fd-lister").c_str(), 0755), 0);
  // The three execution modes are in-process, one subprocess per mesh, and two parallel workers.
  const std::vector<std::vector<std::string>> modes = {{}, {"--batch_subprocess"}, {"--jobs", "2"}};
  for (std::size_t m = 0; m < modes.size(); ++m) {
    const std::string out = dir / ("out" + std::to_string(m));
    std::vector<std::string> argv = {kubox_test::program_path(), "run-batch", "--mesh_list", dir / "list.tsv",
                                     "--output_root", out, "--manifoldplus_bin", dir / "fd-lister",
                                     "--ftetwild_bin", kubox_test::bin_path("standin-ftetwild"),
                                     "--coacd_bin", kubox_test::bin_path("standin-coacd")};
    argv.insert(argv.end(), modes[m].begin(), modes[m].end());
    const auto run = kubox_test::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("\"attempted\":2,\"success\":0,\"failed\":2,"), std::string::npos) << run.out;
    for (const char* mesh : {"m1", "m2"}) {
      const std::string fds = read_file(out + "/" + mesh + "/logs/manifoldplus.log");
      // The tool's own output goes to manifoldplus.log, so that name appearing proves the listing
      // was captured.
      EXPECT_NE(fds.find("manifoldplus.log"), std::string::npos) << fds;
      // None of the batch's or the pipeline's own files may be open in the tool.
      for (const char* leaked : {"run_pipeline.log", "native_pipeline.jsonl", "normalize.log", ".pipeline.lock"}) {
        EXPECT_EQ(fds.find(leaked), std::string::npos) << "mode " << m << "\n" << fds;
      }
    }
  }
}

// A manifest that is a pipe or a device gets every record, in row order,
// and the batch still succeeds (such a file can be neither synced nor
// rewritten).
TEST(RunBatch, ManifestThatIsNoRegularFileGetsTheRecordsInRowOrder) {
  ScratchDir dir;
  // Every input is missing, so each mesh fails quickly and yields one record, three in all.
  write_file(dir / "list.tsv", "m1\t" + (dir / "missing1.obj") + "\nm2\t" + (dir / "missing2.obj") + "\nm3\t" +
                                   (dir / "missing3.obj") + "\n");
  ASSERT_EQ(mkfifo((dir / "manifest.fifo").c_str(), 0600), 0);
  struct Case {
    std::string manifest;
    std::vector<std::string> options;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"/dev/null", {}, "in_process"},
      {dir / "manifest.fifo", {"--batch_subprocess"}, "subprocess"},
      {dir / "manifest.fifo", {"--jobs", "3"}, "subprocess_parallel"},
  };
  for (const Case& c : cases) {
    // Reading end opened first, without blocking, so that the batch's open
    // for writing finds a reader; the few records fit in the pipe.
    const int reader = open(c.manifest.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::vector<std::string> argv = {kubox_test::program_path(), "run-batch", "--mesh_list", dir / "list.tsv",
                                     "--output_root", dir / "out", "--manifest", c.manifest};
    for (const std::string& a : kubox_test::standin_tool_options()) argv.push_back(a);
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto run = kubox_test::run_program(argv);
    std::string received;
    char buffer[4096];
    // Reads until read returns 0 (end of file once every writer has closed) or −1. The program has
    // already exited, so whatever it wrote is waiting in the pipe.
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    close(reader);
    EXPECT_EQ(run.exit_code, 0) << c.mode << "\n" << run.err;
    EXPECT_NE(run.out.find("\"pipeline_execution\":\"" + c.mode + "\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"attempted\":3,\"success\":0,\"failed\":3,"), std::string::npos) << run.out;
    // /dev/null discards the records, so for that case only the summary can be checked.
    if (c.manifest == "/dev/null") continue;
    const std::vector<std::string> lines = lines_of(received);
    ASSERT_EQ(lines.size(), 3u) << c.mode << "\n" << received;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Even with three workers the pipe receives m1, m2, m3 in row order.
      EXPECT_EQ(kubox_cli::json_string_value(lines[i], "mesh_id", ""), "m" + std::to_string(i + 1)) << c.mode;
    }
  }
}

// --fail_fast overrides --jobs 4: the summary reports in-process execution with one job. Only the
// first, failing row of two is attempted.
TEST(RunBatch, FailFastRunsSequentiallyAndStopsAtTheFirstFailure) {
  ScratchDir dir;
  write_file(dir / "a.obj", kubox_test::cube_obj());
  write_file(dir / "list.tsv", "bad\t" + (dir / "missing.obj") + "\ngood\t" + (dir / "a.obj") + "\n");
  const auto run = kubox_test::run_program(
      batch_argv({"--mesh_list", dir / "list.tsv", "--output_root", dir / "out", "--jobs", "4", "--fail_fast"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"pipeline_execution\":\"in_process\",\"jobs\":1,\"mesh_count\":2,\"attempted\":1,\"success\":0,"
                         "\"failed\":1,"),
            std::string::npos)
      << run.out;
  const std::string line = read_file(dir / "out/native_pipeline.jsonl");
  EXPECT_NE(line.find("\"status\":\"failed\",\"return_code\":2,"), std::string::npos) << line;
  // The error is compared in its JSON-escaped form because that is how it appears in the record.
  EXPECT_NE(line.find("\"error\":\"" + kubox_cli::json_escape("failed to open OBJ")), std::string::npos) << line;
  // The in-process run's own output went to its log, not to ours.
  EXPECT_EQ(lines_of(run.out).size(), 1u);
}

// Builds BatchSettings directly and checks the exact run-pipeline command line made for one row,
// then the rules that derive a category and its defaults.
TEST(RunBatchMesh, ArgumentsForwardedOptionsAndCategoryRule) {
  // The batch's own argv. Only --epsilon, --mcts_iter, --reuse_existing and --bsp_obj show up in
  // the expected command; --input and --tilted do not.
  std::vector<std::string> batch = {"prog", "run-batch", "--epsilon", "0.003", "--mcts_iter", "7", "--reuse_existing",
                                    "--input", "ignored.obj", "--tilted", "--bsp_obj", "shared_bsp.obj"};
  std::vector<char*> raw;
  for (auto& a : batch) raw.push_back(a.data());
  kubox_cli::BatchSettings settings;
  settings.output_root = "runs";
  settings.program_path = "/bin/kq";
  settings.manifoldplus_bin = "mp";
  settings.ftetwild_bin = "ft";
  settings.init_type = "bsp";
  settings.argc = static_cast<int>(raw.size());
  settings.argv = raw.data();
  settings.epsilon_given = true;
  settings.execution_mode = "subprocess";
  settings.probed_thread_support = "false";
  kubox_cli::BatchRunRecord record;
  record.work_dir = "runs/02691156__p1";
  // The row has no BSP file of its own, so the --bsp_obj from the batch argv is used.
  const auto args = kubox_cli::batch_pipeline_arguments(settings, {"02691156__p1", "data/x/model.obj", ""}, record);
  // The expected order is program, subcommand, input and work directory, tool binaries, init type,
  // mesh id, BSP file, forwarded options, the probed thread support, and last the edge length. The
  // edge length was not given, so it must come from the category rule.
  const std::vector<std::string> expected = {
      "/bin/kq", "run-pipeline", "--input", "data/x/model.obj", "--work_dir", "runs/02691156__p1",
      "--manifoldplus_bin", "mp", "--ftetwild_bin", "ft", "--init_type", "bsp", "--mesh_id", "02691156__p1",
      "--bsp_obj", "shared_bsp.obj", "--epsilon", "0.003", "--mcts_iter", "7", "--reuse_existing",
      "--ftetwild_threads_supported", "false", "--edge_length", "0.1"};
  EXPECT_EQ(args, expected);
  // The given epsilon is kept (epsilon_given), while the edge length 0.1 is the rule's default.
  EXPECT_EQ(record.tetra_default_source, "kubox_airplane");
  EXPECT_EQ(record.tetra_epsilon, "0.003");
  EXPECT_EQ(record.tetra_edge_length, "0.1");

  struct CategoryCase {
    kubox_cli::BatchMeshRow row;
    std::string category;
  };
  // The category is the id's part before "__". When that part is empty it is the name of the
  // input's grandparent directory: "data/03001627/x1/model.obj" gives "03001627". With neither, it
  // is empty.
  const std::vector<CategoryCase> categories = {
      {{"ShapeNet_Chair__x1", "a/b/model.obj", ""}, "ShapeNet_Chair"},
      {{"__x1", "data/03001627/x1/model.obj", ""}, "03001627"},
      {{"x1", "model.obj", ""}, ""},
  };
  for (const auto& c : categories) EXPECT_EQ(kubox_cli::batch_mesh_category(c.row), c.category) << c.row.mesh_id;
  // An upper-case category name still selects the chair/table rule.
  EXPECT_EQ(kubox_cli::tetra_defaults_for_category("SHAPENET_TABLE").source, "kubox_chair_table");
  EXPECT_EQ(kubox_cli::tetra_defaults_for_category("").source, "");
}

// A batch started with relative paths from T/a/b (list, output root,
// tools): its thread probe and every tool of its pipeline runs, in-process
// or as copies of the program, leave T as it was apart from the output root.
TEST(RunBatch, RelativePathsAndNothingWrittenOutsideTheOutputRoot) {
  ScratchDir root;
  kubox_test::make_dirs(root / "a/b");
  // A user file named like the pipeline's temporary remesh.obj sits in a parent directory. A tool
  // resolving a relative path against the wrong directory would overwrite it, and the tree
  // snapshot would change.
  write_file(root / "a/remesh.obj", "# the user's own file\n");
  write_file(root / "a/b/meshes/m1.obj", kubox_test::l_shape_obj());
  write_file(root / "a/b/list.tsv", "m1\tmeshes/m1.obj\n");
  kubox_test::make_dirs(root / "a/tools");
  for (const char* tool : {"standin-manifoldplus", "standin-ftetwild", "standin-coacd"}) {
    // The tools are reached from a/b as ../tools/…, so relative tool paths must resolve against
    // the batch's starting directory.
    ASSERT_EQ(symlink(kubox_test::bin_path(tool).c_str(), (root / "a/tools/" + tool).c_str()), 0);
  }
  const std::vector<std::vector<std::string>> modes = {{}, {"--batch_subprocess"}};
  for (std::size_t m = 0; m < modes.size(); ++m) {
    const std::string out = "out" + std::to_string(m);
    // The snapshot of the whole scratch tree leaves out only this mode's output root.
    const auto before = kubox_test::tree_snapshot(root.path, {"a/b/" + out});
    std::vector<std::string> argv = {kubox_test::program_path(), "run-batch", "--mesh_list", "list.tsv",
                                     "--output_root", out, "--manifoldplus_bin", "../tools/standin-manifoldplus",
                                     "--ftetwild_bin", "../tools/standin-ftetwild", "--coacd_bin",
                                     "../tools/standin-coacd", "--ftetwild_threads", "2"};
    for (const std::string& a : kubox_test::quick_pipeline_options()) argv.push_back(a);
    argv.insert(argv.end(), modes[m].begin(), modes[m].end());
    // The batch is started with a/b as its working directory.
    const auto run = kubox_test::run_program(argv, root / "a/b");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("\"attempted\":1,\"success\":1,\"failed\":0,"), std::string::npos) << run.out;
    EXPECT_EQ(kubox_test::tree_snapshot(root.path, {"a/b/" + out}), before) << "mode " << m;
    const std::string work = root / ("a/b/" + out);
    // The thread probe's help output lists --max-threads, so the requested two threads reach
    // ftetwild, as the per-mesh log shows.
    EXPECT_NE(read_file(work + "/logs/ftetwild_help.log").find("--max-threads"), std::string::npos);
    EXPECT_NE(read_file(work + "/m1/logs/ftetwild.log").find("[--max-threads] [2]"), std::string::npos);
    // The temporary remesh file lands in the mesh's own tmp directory.
    EXPECT_TRUE(kubox_test::exists(work + "/m1/tmp/remesh.obj"));
  }
}

TEST(RunBatch, CommandFailuresLeaveAnEarlierManifestIntact) {
  ScratchDir dir;
  write_file(dir / "out/native_pipeline.jsonl", "{\"earlier\":1}\n");
  write_file(dir / "list.tsv", "a\ta.obj\nb\tb.obj\n");
  // An unparsable --jobs exits 2 before the manifest is opened, so the earlier content survives
  // byte for byte.
  const auto bad_jobs = kubox_test::run_program(
      batch_argv({"--mesh_list", dir / "list.tsv", "--output_root", dir / "out", "--jobs", "many"}));
  EXPECT_EQ(bad_jobs.exit_code, 2);
  EXPECT_EQ(read_file(dir / "out/native_pipeline.jsonl"), "{\"earlier\":1}\n");
  const auto bad_type = kubox_test::run_program(batch_argv({"--mesh_list", dir / "list.tsv", "--output_root", dir / "out",
                                                            "--init_type", "voxel"}));
  EXPECT_EQ(bad_type.err, "kubox-quarn-native: run-batch --init_type must be coacd or bsp\n");
  // A data root that is a regular file fails with discover-meshes' error, which run-batch passes
  // on.
  const auto empty_root = kubox_test::run_program(batch_argv({"--data_root", dir / "list.tsv", "--output_root", dir / "o"}));
  EXPECT_EQ(empty_root.err, "kubox-quarn-native: discover-meshes data root does not exist: " + (dir / "list.tsv") + "\n");
}

}  // namespace
