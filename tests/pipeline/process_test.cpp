/*
 * Covers the process runner that the pipeline uses for its outside tools. Its exit codes follow
 * the shell: 128 plus the signal number for a signalled child, 127 for a program that cannot be
 * started or a working directory that cannot be entered. The log is created with its directories,
 * emptied, and given both output streams. A time-out throws with the command line after ending the
 * child's whole process group. Concurrent runs from several threads keep their logs and results
 * apart. The help-option probe caches its answer per program. The last tests start the program
 * itself and signal it, checking that its tools' groups end too.
 */
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/process.h"
#include "tests/pipeline/test_support.h"

namespace {

using kubox_cli::ProcessResult;
using kubox_cli::run_checked_process;
using kubox_cli::run_process;
using kubox_test::ScopedEnv;
using kubox_test::ScratchDir;

// 137 and 139 are 128 plus the numbers of SIGKILL (9) and SIGSEGV (11). A name missing from PATH
// and a nonexistent absolute path both give 127.
TEST(RunProcess, ReportsExitCodesOfNormalEndsSignalsAndMissingPrograms) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -KILL $$"}, 137},
      {{"sh", "-c", "kill -SEGV $$"}, 139},
      {{"kubox-no-such-program-anywhere"}, 127},
      {{"/nonexistent/dir/program"}, 127},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // A time-out of 0.0 is used throughout for runs that end on their own.
    const ProcessResult result = run_process(c.argv, dir / "run.log", 0.0);
    EXPECT_EQ(result.exit_code, c.exit_code) << kubox_cli::command_for_json(c.argv);
    EXPECT_GE(result.elapsed_sec, 0.0);
  }
}

// A child started in a working directory sees it as its current directory
// (ours stays as it was); one that cannot enter it fails like one that
// cannot be executed.
TEST(RunProcess, ChildStartsInTheGivenWorkingDirectory) {
  // pwd -P prints the child's physical current directory into the log. An empty working directory
  // keeps the parent's. A missing one gives 127 with an empty log, because the child writes
  // nothing before failing.
  ScratchDir dir;
  kubox_test::make_dirs(dir / "scratch/inner");
  const std::string ours = std::filesystem::current_path().string();
  struct Case {
    std::string working_dir;
    int exit_code;
    std::string log;
  };
  const std::vector<Case> cases = {
      {dir / "scratch/inner", 0, dir / "scratch/inner\n"},
      {"", 0, ours + "\n"},
      {dir / "missing", 127, ""},
  };
  for (const Case& c : cases) {
    const std::string log = dir / "pwd.log";
    const ProcessResult result = run_process({"sh", "-c", "pwd -P"}, log, 0.0, c.working_dir);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.working_dir;
    EXPECT_EQ(kubox_test::read_file(log), c.log) << c.working_dir;
    // The parent's own current directory must never change, whichever case ran.
    EXPECT_EQ(std::filesystem::current_path().string(), ours);
  }
  // A relative path in the child resolves against the given directory, so ../written lands in
  // scratch/ rather than next to the test.
  ASSERT_EQ(run_process({"sh", "-c", "echo x > ../written"}, dir / "w.log", 0.0, dir / "scratch/inner").exit_code, 0);
  EXPECT_TRUE(kubox_test::exists(dir / "scratch/written"));
  try {
    // A directory that cannot be entered is reported by run_checked_process exactly as a failed
    // start with exit code 127.
    run_checked_process({"true"}, dir / "checked.log", 0.0, "CoACD", dir / "missing");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "CoACD failed with exit code 127; log=" + (dir / "checked.log"));
  }
}

// An empty argv throws before the log's parent directories are created, so nothing appears on
// disk.
TEST(RunProcess, EmptyCommandFailsBeforeTouchingTheFileSystem) {
  ScratchDir dir;
  EXPECT_THROW(
      {
        try {
          run_process({}, dir / "new/sub/run.log", 0.0);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "cannot run empty command");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(kubox_test::exists(dir / "new"));
}

TEST(RunProcess, LogGetsBothStreamsInNewDirectoriesAndIsEmptiedFirst) {
  ScratchDir dir;
  const std::string log = dir / "a/b/c/run.log";
  // A log longer than the new output is emptied first; otherwise trailing x characters would
  // remain after "out\nerr\n".
  kubox_test::write_file(log, std::string(1000, 'x'));
  ASSERT_EQ(run_process({"sh", "-c", "echo out; echo err >&2"}, log, 0.0).exit_code, 0);
  EXPECT_EQ(kubox_test::read_file(log), "out\nerr\n");

  const std::string fresh = dir / "d/e/run.log";
  // With umask 022 the new log must end up 0644. The old mask is restored before any assertion can
  // stop the test.
  const mode_t old_mask = umask(022);
  ASSERT_EQ(run_process({"true"}, fresh, 0.0).exit_code, 0);
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// A directory in place of the log file cannot be opened for writing. The error names that path.
TEST(RunProcess, UnopenableLogFailsWithItsPath) {
  ScratchDir dir;
  kubox_test::make_dirs(dir / "log_is_a_dir");
  try {
    run_process({"true"}, dir / "log_is_a_dir", 0.0);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open process log: " + (dir / "log_is_a_dir"));
  }
}

// The tool leaves a grandchild that ignores SIGTERM. After the time-out the grandchild must be
// dead as well, and no child of the test may be left unreaped.
TEST(RunProcess, TimeOutEndsTheWholeGroupIncludingAGrandchildThatIgnoresSigterm) {
  ScratchDir dir;
  const ScopedEnv mode("KUBOX_STANDIN_MANIFOLDPLUS_MODE", "grandchild");
  const std::vector<std::string> argv = {kubox_test::bin_path("standin-manifoldplus"), "--input", dir / "in.obj",
                                         "--output", dir / "out.obj"};
  const std::string log = dir / "tool.log";
  try {
    run_process(argv, log, 1.5);  // long enough for the grandchild to start, also on a loaded machine
    FAIL() << "expected a time-out";
  } catch (const std::runtime_error& e) {
    // The time-out is printed with six decimals and followed by the command line as
    // command_for_json joins it.
    EXPECT_EQ(std::string(e.what()), "process timed out after 1.500000s: " + kubox_cli::command_for_json(argv));
  }
  const std::string text = kubox_test::read_file(log);
  const std::size_t at = text.find("grandchild pid ");
  ASSERT_NE(at, std::string::npos) << text;
  const int grandchild = std::stoi(text.substr(at + 15));
  // SIGKILL has been sent to the group; its delivery takes a moment.
  for (int i = 0; i < 100 && kubox_test::process_alive(grandchild); ++i) usleep(10000);
  EXPECT_FALSE(kubox_test::process_alive(grandchild));
  EXPECT_EQ(kubox_test::zombie_children(), 0);
}

// A tool that ignores SIGTERM must still end soon after its 0.2 s time-out, well under 5 s, and be
// reaped.
TEST(RunProcess, TimeOutKillsAToolIgnoringSigterm) {
  ScratchDir dir;
  const ScopedEnv mode("KUBOX_STANDIN_COACD_MODE", "hang_ignore_term");
  const std::vector<std::string> argv = {kubox_test::bin_path("standin-coacd"), "-i", dir / "in.obj", "-o",
                                         dir / "out.obj"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process(argv, dir / "tool.log", 0.2), std::runtime_error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(kubox_test::zombie_children(), 0);
}

// Five rounds of a failing exit, a missing program and a time-out must leave the count of open
// descriptors unchanged and no zombie children.
TEST(RunProcess, LeavesNoDescriptorsAndNoUnreapedChildrenBehind) {
  ScratchDir dir;
  const int before = kubox_test::open_descriptor_count();
  for (int i = 0; i < 5; ++i) {
    run_process({"sh", "-c", "exit 1"}, dir / "run.log", 0.0);
    run_process({"kubox-no-such-program-anywhere"}, dir / "missing.log", 0.0);
    try {
      run_process({"sleep", "5"}, dir / "sleep.log", 0.05);
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(kubox_test::open_descriptor_count(), before);
  EXPECT_EQ(kubox_test::zombie_children(), 0);
  // A child never inherits the log of another child started at the same
  // time by another thread.
  std::thread slow([&] { run_process({"sleep", "0.5"}, dir / "slow.log", 0.0); });
  // The 100 ms pause lets the slow child start and hold slow.log open before ls lists its own open
  // descriptors.
  usleep(100000);
  run_process({"ls", "-l", "/proc/self/fd"}, dir / "fds.log", 0.0);
  slow.join();
  const std::string fds = kubox_test::read_file(dir / "fds.log");
  EXPECT_NE(fds.find("fds.log"), std::string::npos) << fds;
  // ls must see its own log, fds.log, but not slow.log, which belongs to the child started
  // concurrently by the other thread.
  EXPECT_EQ(fds.find("slow.log"), std::string::npos) << fds;
}

// What a child leaves running in its process group ends with it, and the
// guard of that group holds none of our descriptors: a close-on-exec pipe
// that we close reads as ended while the child still runs.
TEST(RunProcess, LeftoversInTheChildsGroupEndWithItAndNothingHoldsOurDescriptors) {
  ScratchDir dir;
  const std::string log = dir / "leftover.log";
  // The shell starts sleep in the background in its own group, prints its pid and exits. The sleep
  // must end within about a second afterwards, not run its 30 s.
  ASSERT_EQ(run_process({"sh", "-c", "sleep 30 & echo $!"}, log, 0.0).exit_code, 0);
  const int leftover = std::stoi(kubox_test::read_file(log));
  for (int i = 0; i < 100 && kubox_test::process_alive(leftover); ++i) usleep(10000);
  EXPECT_FALSE(kubox_test::process_alive(leftover));

  int ends[2];
  // The pipe ends are close-on-exec. Once we close the write end, a read gets end-of-file only if
  // no other process still holds a copy.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // The 200 ms pause puts the read while the one-second sleep child is still running.
  std::thread running([&] { run_process({"sleep", "1"}, dir / "sleep.log", 0.0); });
  usleep(200000);
  ::close(ends[1]);
  const auto start = std::chrono::steady_clock::now();
  char byte = 0;
  EXPECT_EQ(read(ends[0], &byte, 1), 0);
  // Finishing in under 0.5 s shows that nothing tied to the running child kept the write end, so
  // the read did not wait for the child to exit.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
  running.join();
  ::close(ends[0]);
  EXPECT_EQ(kubox_test::zombie_children(), 0);
}

TEST(RunProcess, IgnoredSigchldDoesNotBreakWaiting) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // With SIGCHLD set to SIG_IGN, POSIX lets the system reap children automatically. The runner
  // must still report the child's exit code. The previous handler is restored right after the run.
  sigaction(SIGCHLD, &ignore, &previous);
  ScratchDir dir;
  const ProcessResult result = run_process({"sh", "-c", "exit 5"}, dir / "run.log", 0.0);
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(result.exit_code, 5);
}

TEST(RunProcess, SeveralThreadsRunChildrenAtOnce) {
  ScratchDir dir;
  std::vector<int> codes(6, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Each thread gets its own log and exit code i. Matching codes show that concurrent waits
      // return each thread's own child.
      codes[i] = run_process({"sh", "-c", "sleep 0.05; exit " + std::to_string(i)}, dir / ("t" + std::to_string(i) + ".log"),
                             0.0)
                     .exit_code;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(codes[i], i);
}

TEST(RunCheckedProcess, NonZeroExitNamesToolCodeAndLog) {
  ScratchDir dir;
  // A successful run returns a non-negative value and does not throw.
  EXPECT_GE(run_checked_process({"true"}, dir / "ok.log", 0.0, "ManifoldPlus"), 0.0);
  const std::string log = dir / "fail.log";
  try {
    run_checked_process({"kubox-no-such-program-anywhere"}, log, 0.0, "CoACD");
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "CoACD failed with exit code 127; log=" + log);
  }
}

// Arguments are joined with single spaces, so "a b" cannot be told apart from two arguments. An
// empty list gives an empty string.
TEST(CommandForJson, JoinsWithoutQuoting) {
  EXPECT_EQ(kubox_cli::command_for_json({"tool", "a b", "c"}), "tool a b c");
  EXPECT_EQ(kubox_cli::command_for_json({}), "");
}

TEST(ExecutableSupportsOption, ReadsHelpOnceAndRemembersTheAnswer) {
  ScratchDir dir;
  const std::string tool = kubox_test::bin_path("standin-ftetwild");
  const std::string log = dir / "help.log";
  EXPECT_TRUE(kubox_cli::executable_supports_option(tool, "--max-threads", log));
  // Another option for the same tool answers false: that option's text is absent from the help
  // output.
  EXPECT_FALSE(kubox_cli::executable_supports_option(tool, "--no-such-option-text", dir / "help2.log"));
  ASSERT_EQ(unlink(log.c_str()), 0);
  // After the log is removed, the same query still answers true without recreating the log, which
  // proves the answer came from the cache.
  EXPECT_TRUE(kubox_cli::executable_supports_option(tool, "--max-threads", log));
  EXPECT_FALSE(kubox_test::exists(log)) << "a remembered answer must not run the tool again";
  // The probe runs in the given directory; the answer is kept per program,
  // whatever directory a later probe would use.
  kubox_test::make_dirs(dir / "probe");
  kubox_test::write_file(dir / "helper", "#!/bin/sh\npwd -P > probe_cwd.txt\necho --frob\n");
  ASSERT_EQ(chmod((dir / "helper").c_str(), 0755), 0);
  // The helper records its current directory and prints --frob. The first probe runs it in
  // dir/probe.
  EXPECT_TRUE(kubox_cli::executable_supports_option(dir / "helper", "--frob", dir / "h.log", dir / "probe"));
  EXPECT_EQ(kubox_test::read_file(dir / "probe/probe_cwd.txt"), dir / "probe\n");
  ASSERT_EQ(unlink((dir / "probe/probe_cwd.txt").c_str()), 0);
  // A second probe of the same program from another directory uses the cached answer, so the
  // helper writes no new probe_cwd.txt.
  EXPECT_TRUE(kubox_cli::executable_supports_option(dir / "helper", "--frob", dir / "h.log", dir.path));
  EXPECT_FALSE(kubox_test::exists(dir / "probe_cwd.txt"));
  // A program that cannot run, or a probe without a log, answers false.
  EXPECT_FALSE(kubox_cli::executable_supports_option("kubox-no-such-program-anywhere", "--help", dir / "m.log"));
  // An empty log path answers false even for a program that runs.
  EXPECT_FALSE(kubox_cli::executable_supports_option("echo", "--max-threads", ""));
}

// Starts the program with a ManifoldPlus stand-in that leaves a grandchild,
// waits until the tool reports it, sends `signal`, and checks that the
// program dies of that signal after ending the tool's whole process group.
void expect_signal_ends_the_tool_group(const std::vector<std::string>& argv, const std::string& log,
                                       int signal) {
  // Polls up to 1000 × 10 ms for a complete "grandchild pid N" line, waiting for its newline so
  // stoi never reads a partly written number.
  kubox_test::BackgroundRun program(kubox_test::start_program(argv));
  const pid_t pid = program.pid;
  ASSERT_GT(pid, 0);
  int grandchild = -1;
  for (int i = 0; i < 1000 && grandchild < 0; ++i) {
    if (kubox_test::exists(log)) {
      const std::string text = kubox_test::read_file(log);
      const std::size_t at = text.find("grandchild pid ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) grandchild = std::stoi(text.substr(at + 15));
    }
    if (grandchild < 0) usleep(10000);
  }
  ASSERT_GT(grandchild, 0) << "the tool did not start";
  // The tool's group is read before the signal is sent, while its members are still alive to be
  // looked up.
  const int tool_group = getpgid(grandchild);
  ASSERT_EQ(kill(pid, signal), 0);
  int status = 0;
  // The program's pid is waited for here; it must have died of exactly the signal sent, not exited
  // normally.
  ASSERT_EQ(waitpid(program.release(), &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), signal);
  // Allows up to about 2 s (200 × 10 ms) for every process in the tool's group to disappear.
  for (int i = 0; i < 200 && kubox_test::live_processes_in_group(tool_group) > 0; ++i) usleep(10000);
  EXPECT_EQ(kubox_test::live_processes_in_group(tool_group), 0);
}

// The program ends its children's process groups when it is terminated, and
// dies of the signal it received; killed, it cannot act, and its tool and
// the tool's grandchild end all the same.
TEST(ProgramSignals, TerminatedOrKilledPipelineEndsItsToolAndTheToolsGrandchild) {
  // SIGTERM lets the program clean up before dying; SIGKILL does not. The tool and its grandchild
  // must end in both cases, and no statistics file may be written.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    ScratchDir dir;
    kubox_test::write_file(dir / "cube.obj", kubox_test::cube_obj());
    const ScopedEnv mode("KUBOX_STANDIN_MANIFOLDPLUS_MODE", "grandchild");
    std::vector<std::string> argv = {kubox_test::program_path(), "run-pipeline", "--input", dir / "cube.obj",
                                     "--work_dir", dir / "work"};
    for (const std::string& arg : kubox_test::standin_tool_options()) argv.push_back(arg);
    expect_signal_ends_the_tool_group(argv, dir / "work/logs/manifoldplus.log", signal);
    EXPECT_FALSE(kubox_test::exists(dir / "work/native_pipeline_stats.json"));
  }
}

// Interrupting a batch ends its pipeline runs, and they end their tools.
TEST(ProgramSignals, InterruptedBatchEndsPipelinesAndTheirTools) {
  ScratchDir dir;
  kubox_test::write_file(dir / "cube.obj", kubox_test::cube_obj());
  // A one-line, tab-separated list naming model m1, whose pipeline logs go under out/m1.
  kubox_test::write_file(dir / "list.tsv", "m1\t" + (dir / "cube.obj") + "\n");
  const ScopedEnv mode("KUBOX_STANDIN_MANIFOLDPLUS_MODE", "grandchild");
  std::vector<std::string> argv = {kubox_test::program_path(), "run-batch", "--mesh_list", dir / "list.tsv",
                                   "--output_root", dir / "out", "--batch_subprocess"};
  for (const std::string& arg : kubox_test::standin_tool_options()) argv.push_back(arg);
  // SIGINT to the batch must end the pipeline run it started and, through it, that run's
  // ManifoldPlus group and grandchild.
  expect_signal_ends_the_tool_group(argv, dir / "out/m1/logs/manifoldplus.log", SIGINT);
}

}  // namespace
