// Child processes of the command-line program: the outside tools, their
// --help probe and further copies of the program itself.  Every child is
// started from an argument vector (no shell), in a process group of its own,
// with standard output and standard error in a log file; the parent polls it
// without blocking, ends the whole group on time-out, always reaps it, and
// ends whatever it left running in its group once it has ended.
// When the program itself receives SIGINT, SIGTERM or SIGHUP, the groups of
// its running children are ended first and the program then dies of that
// signal.  Whatever kills the program, its children do not outlive it: each
// child dies with the thread that started it (that thread must wait for it,
// as run_process does), and so does the rest of its process group.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace kubox_cli {

struct ProcessResult {
  int exit_code = -1;        // 0-255, 128 + signal number, or -1
  double elapsed_sec = 0.0;  // monotonic, fork to reap
};

// Runs argv (argv[0] searched on PATH when it has no slash).  An empty
// log_path leaves the child on our streams; a timeout_sec <= 0 means no
// limit.  A non-empty working_dir is the child's current directory (it must
// exist; relative paths on the command line are then read from there); a
// child that cannot enter it ends with 127, as one that cannot be executed.
// Throws "cannot run empty command", "failed to open process log: ",
// "fork failed for command: ", "waitpid failed for command: " and
// "process timed out after <limit>s: <command>".  A non-zero exit code is
// not a failure.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& log_path,
                          double timeout_sec, const std::string& working_dir = "");

// run_process; a non-zero exit code throws
// name + " failed with exit code " + code + "; log=" + log_path.
// Returns the child's elapsed seconds.
double run_checked_process(const std::vector<std::string>& argv, const std::string& log_path,
                           double timeout_sec, const std::string& name, const std::string& working_dir = "");

// The elements joined by single blanks, unquoted.
std::string command_for_json(const std::vector<std::string>& argv);

// Whether `executable --help` (10 s limit, output in log_path, run in
// working_dir when that is not empty) mentions `option`.  Remembered per
// (executable, option) for the life of the process; any failure answers
// false, and that answer is remembered too.
bool executable_supports_option(const std::string& executable, const std::string& option,
                                const std::string& log_path, const std::string& working_dir = "");

// Tells the interrupt handling that the children started from now on may be
// copies of this program (batch runs), which get a longer grace period.
void note_children_run_this_program();

// A stop (SIGINT, SIGTERM or SIGHUP) ends the running children: their runs
// were interrupted, not finished, and their results must not be recorded as
// if they had ended by themselves.  A recording window spans the recording
// of a finished child's result: a stop lets every open window close before
// the program dies (for a few seconds at most), and `stop_begun` tells
// whether a stop had begun before the window opened, in which case nothing
// may be recorded.  The stop signals wait while the calling thread holds a
// window.
struct RecordingWindow {
  bool stop_begun = false;
  sigset_t previous_mask{};
  RecordingWindow();
  ~RecordingWindow();
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;
};

// For a thread that found the program stopping: waits until the stop ends
// the program.
[[noreturn]] void wait_for_stop();

}  // namespace kubox_cli
