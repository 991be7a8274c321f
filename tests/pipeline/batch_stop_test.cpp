// Batches that are stopped or killed: no record for an interrupted mesh,
// nothing left running, and a resume that ends with the uninterrupted
// result; and the work-directory lock that keeps two runs apart.
#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/text_utils.h"
#include "cli/work_dir_lock.h"
#include "tests/pipeline/test_support.h"

namespace {

using kubox_test::lines_of;
using kubox_test::read_file;
using kubox_test::ScopedEnv;
using kubox_test::ScratchDir;
using kubox_test::write_file;


std::string field(const std::string& line, const std::string& key) { return kubox_cli::json_string_value(line, key, ""); }

std::string text_or_empty(const std::string& path) { return kubox_test::exists(path) ? read_file(path) : ""; }

// Polls until no marked process runs or the deadline passes; returns those
// still running.
std::vector<int> marked_after(const std::string& marker, std::chrono::steady_clock::time_point deadline) {
  std::vector<int> left = kubox_test::marked_processes(marker);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    usleep(20000);
    left = kubox_test::marked_processes(marker);
  }
  return left;
}

// Rows of the stop trials, in this order: a mesh that finishes, one that
// fails by itself at once, and two whose surface tool hangs while the
// switch file exists (one leaves a grandchild that ignores SIGTERM, the
// other ignores SIGTERM itself).
const std::vector<std::string> kMeshes = {"ok", "bad", "hang_a", "hang_b"};

struct StopTrialSet {
  ScratchDir dir;
  std::string switch_file = dir / "hang_switch";
  std::string reference_boxes;

  StopTrialSet() {
    write_file(dir / "cube.obj", kubox_test::cube_obj());
    std::string list;
    for (const std::string& mesh : kMeshes) {
      list += mesh + "\t" + (mesh == "bad" ? dir / "missing.obj" : dir / "cube.obj") + "\n";
    }
    write_file(dir / "list.tsv", list);
    // The work directory names the mesh: --input <W>/normalized/model.obj.
    write_file(dir / "surface-tool",
               "#!/bin/sh\n"
               "if [ -e '" + switch_file + "' ]; then\n"
               "  case \"$2\" in\n"
               "    */hang_b/*) export KUBOX_STANDIN_MANIFOLDPLUS_MODE=hang_ignore_term ;;\n"
               "    */hang_*) export KUBOX_STANDIN_MANIFOLDPLUS_MODE=grandchild ;;\n"
               "  esac\n"
               "fi\n"
               "exec '" + kubox_test::bin_path("standin-manifoldplus") + "' \"$@\"\n");
    EXPECT_EQ(chmod((dir / "surface-tool").c_str(), 0755), 0);
    // The result of an uninterrupted run of the same mesh.
    std::vector<std::string> argv = {kubox_test::program_path(), "run-pipeline", "--input", dir / "cube.obj",
                                     "--work_dir", dir / "reference"};
    for (const std::string& a : kubox_test::standin_tool_options()) argv.push_back(a);
    for (const std::string& a : kubox_test::quick_pipeline_options()) argv.push_back(a);
    const auto run = kubox_test::run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    reference_boxes = text_or_empty(dir / "reference/mcts_bboxs_steps0/bbox0.obj");
    EXPECT_FALSE(reference_boxes.empty());
  }

  std::vector<std::string> batch_argv(const std::string& out, const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {kubox_test::program_path(), "run-batch", "--mesh_list", dir / "list.tsv",
                                     "--output_root", out, "--jobs", "4",
                                     "--manifoldplus_bin", dir / "surface-tool",
                                     "--ftetwild_bin", kubox_test::bin_path("standin-ftetwild"),
                                     "--coacd_bin", kubox_test::bin_path("standin-coacd")};
    for (const std::string& a : kubox_test::quick_pipeline_options()) argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

enum class Stop { kTerm, kInt, kKill, kKillGroup };

// One trial: a batch stopped after `delay_sec`, then resumed.
void run_stop_trial(StopTrialSet& set, Stop stop, double delay_sec, const std::string& name) {
  SCOPED_TRACE(name + ", stopped after " + std::to_string(delay_sec) + " s");
  const std::string out = set.dir / name;
  const std::string manifest = out + "/native_pipeline.jsonl";
  write_file(set.switch_file, "");
  const std::string marker = "batch-stop-" + std::to_string(getpid()) + "-" + name;
  const int signal = stop == Stop::kTerm ? SIGTERM : stop == Stop::kInt ? SIGINT : SIGKILL;
  {
    const ScopedEnv marked(kubox_test::kMarkerVariable, marker);
    kubox_test::BackgroundRun batch(kubox_test::start_program(set.batch_argv(out, {}), stop == Stop::kKillGroup));
    const pid_t pid = batch.pid;
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(delay_sec * 1e6));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(stop == Stop::kKillGroup ? -pid : pid, signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(batch.release(), &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    const std::vector<int> left = marked_after(marker, signalled + std::chrono::seconds(2));
    EXPECT_TRUE(left.empty()) << left.size() << " processes still running 2 s after the batch was stopped, first "
                              << left.front();
    for (int stray : left) kill(stray, SIGKILL);
  }

  // Records only for meshes that ended by themselves, each one complete.
  const std::string kept = text_or_empty(manifest);
  EXPECT_TRUE(kept.empty() || kept.back() == '\n') << kept;
  for (const std::string& line : lines_of(kept)) {
    const std::string mesh = field(line, "mesh_id");
    if (mesh == "ok") {
      EXPECT_EQ(field(line, "status"), "success") << line;
      EXPECT_EQ(kubox_cli::json_string_value(read_file(out + "/ok/native_pipeline_stats.json"), "status", ""),
                "success");
    } else if (mesh == "bad") {
      EXPECT_NE(line.find("\"status\":\"failed\",\"return_code\":2,"), std::string::npos) << line;
      EXPECT_EQ(field(line, "error"), "run-pipeline exited with code 2") << line;
    } else {
      ADD_FAILURE() << "an interrupted mesh got a record: " << line;
    }
  }

  // The resume ends with the result of an uninterrupted batch.
  ASSERT_EQ(unlink(set.switch_file.c_str()), 0);
  const auto resumed = kubox_test::run_program(set.batch_argv(out, {"--resume_success"}));
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("\"mesh_count\":4,\"attempted\":4,\"success\":3,\"failed\":1,"), std::string::npos)
      << resumed.out;
  const std::vector<std::string> lines = lines_of(read_file(manifest));
  ASSERT_EQ(lines.size(), kMeshes.size()) << read_file(manifest);
  for (std::size_t i = 0; i < kMeshes.size(); ++i) {
    EXPECT_EQ(field(lines[i], "mesh_id"), kMeshes[i]);
    if (kMeshes[i] == "bad") {
      EXPECT_EQ(field(lines[i], "error"), "run-pipeline exited with code 2") << lines[i];
      continue;
    }
    EXPECT_NE(lines[i].find("\"status\":\"success\",\"return_code\":0,"), std::string::npos) << lines[i];
    EXPECT_EQ(text_or_empty(out + "/" + kMeshes[i] + "/mcts_bboxs_steps0/bbox0.obj"), set.reference_boxes)
        << kMeshes[i];
  }
}

// A few stops at seeded random moments: before the pipelines start, while
// the finishing mesh runs, and after it has been recorded.
void run_stop_trials(Stop stop, const std::string& kind, std::uint32_t seed) {
  StopTrialSet set;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.05, 2.0);
  for (int trial = 0; trial < 2; ++trial) {
    run_stop_trial(set, stop, moment(random), kind + std::to_string(trial));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(StoppedBatch, SigtermRecordsNoInterruptedMeshAndLeavesNothingRunning) {
  run_stop_trials(Stop::kTerm, "term", 1001);
}

TEST(StoppedBatch, SigintRecordsNoInterruptedMeshAndLeavesNothingRunning) {
  run_stop_trials(Stop::kInt, "int", 2002);
}

TEST(StoppedBatch, SigkillOfTheBatchLeavesNothingRunning) { run_stop_trials(Stop::kKill, "kill", 3003); }

TEST(StoppedBatch, SigkillOfTheBatchsProcessGroupLeavesNothingRunning) {
  run_stop_trials(Stop::kKillGroup, "killgroup", 4004);
}

// A run refuses a work directory whose lock another run holds, before it
// changes anything there; the batch records that mesh, and a later resume
// runs it.
TEST(WorkDirLock, HeldLockRefusesThePipelineAndTheBatchRecordsTheMesh) {
  ScratchDir dir;
  write_file(dir / "cube.obj", kubox_test::cube_obj());
  const std::string work = dir / "work";
  kubox_test::make_dirs(work);
  write_file(work + "/native_pipeline_stats.json", "{\"status\": \"success\"}\n");
  {
    const kubox_cli::WorkDirLock held(work);
    EXPECT_TRUE(kubox_cli::work_dir_in_use(work));
    EXPECT_THROW(kubox_cli::WorkDirLock second(work), std::runtime_error);
    std::vector<std::string> argv = {kubox_test::program_path(), "run-pipeline", "--input", dir / "cube.obj",
                                     "--work_dir", work};
    for (const std::string& a : kubox_test::standin_tool_options()) argv.push_back(a);
    const auto run = kubox_test::run_program(argv);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "kubox-quarn-native: work directory in use by another run: " + work + "\n");
    EXPECT_EQ(read_file(work + "/native_pipeline_stats.json"), "{\"status\": \"success\"}\n");
    EXPECT_FALSE(kubox_test::exists(work + "/logs"));
  }
  EXPECT_FALSE(kubox_cli::work_dir_in_use(work));
  EXPECT_FALSE(kubox_cli::work_dir_in_use(dir / "no_such_dir"));
  EXPECT_FALSE(kubox_test::exists(dir / "no_such_dir"));

  write_file(dir / "list.tsv", "held\t" + (dir / "cube.obj") + "\nbad\t" + (dir / "missing.obj") + "\n");
  struct Case {
    std::vector<std::string> options;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {{}, "in_process"}, {{"--batch_subprocess"}, "subprocess"}, {{"--jobs", "2"}, "subprocess_parallel"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string out = dir / ("out_" + c.mode);
    const std::string held_work = out + "/held";
    const std::string other_log = held_work + "/logs/run_pipeline.log";
    write_file(other_log, "the other run's log\n");
    const kubox_cli::WorkDirLock held(held_work);
    std::vector<std::string> argv = {kubox_test::program_path(), "run-batch", "--mesh_list", dir / "list.tsv",
                                     "--output_root", out};
    for (const std::string& a : kubox_test::standin_tool_options()) argv.push_back(a);
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto run = kubox_test::run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("\"pipeline_execution\":\"" + c.mode + "\""), std::string::npos) << run.out;
    const std::vector<std::string> lines = lines_of(read_file(out + "/native_pipeline.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"status\":\"failed\",\"return_code\":2,"), std::string::npos) << lines[0];
    EXPECT_EQ(field(lines[0], "error"), "work directory in use by another run: " + held_work);
    EXPECT_EQ(field(lines[1], "status"), "failed");
    EXPECT_EQ(read_file(other_log), "the other run's log\n");
  }

  // Once the other run is gone, a resume runs the mesh.
  std::vector<std::string> argv = {kubox_test::program_path(), "run-batch", "--mesh_list", dir / "list.tsv",
                                   "--output_root", dir / "out_subprocess", "--batch_subprocess", "--resume_success"};
  for (const std::string& a : kubox_test::standin_tool_options()) argv.push_back(a);
  for (const std::string& a : kubox_test::quick_pipeline_options()) argv.push_back(a);
  const auto resumed = kubox_test::run_program(argv);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("\"attempted\":2,\"success\":1,\"failed\":1,"), std::string::npos) << resumed.out;
  EXPECT_FALSE(kubox_cli::work_dir_in_use(dir / "out_subprocess/held"));
}

// The batch checks a mesh's work directory while its other workers start
// children: a child forked during the check must not keep the check's lock,
// or the pipeline started next in that directory is refused as if another
// run held it.
TEST(WorkDirLock, CheckLeavesNoLockWithChildrenForkedMeanwhile) {
  ScratchDir dir;
  const std::string work = dir / "work";
  kubox_test::make_dirs(work);
  { const kubox_cli::WorkDirLock create(work); }
  std::atomic<bool> checking{true};
  std::thread checker([&] {
    while (checking.load()) EXPECT_FALSE(kubox_cli::work_dir_in_use(work));
  });
  std::vector<pid_t> children;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (children.size() < 200 && std::chrono::steady_clock::now() < until) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Holds whatever it inherited until the test ends it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    children.push_back(pid);
  }
  checking.store(false);
  checker.join();
  EXPECT_FALSE(kubox_cli::work_dir_in_use(work));
  EXPECT_NO_THROW(kubox_cli::WorkDirLock taken(work)) << children.size() << " children forked during the checks";
  for (const pid_t pid : children) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace
