#include "cli/process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "cli/text_utils.h"
#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

// The children that are running right now: each one's process group and
// the child itself.  The signal handler below must reach them without locks
// or allocation, so this is a fixed table of lock-free atomics (0 = free
// slot) at namespace scope, with the stop state beside it: the one piece of
// process-wide state that a handler can read safely.
constexpr std::size_t kChildSlots = 1024;
static_assert(std::atomic<pid_t>::is_always_lock_free);
struct ChildSlot {
  std::atomic<pid_t> group{0};
  std::atomic<pid_t> child{0};
};
ChildSlot g_children[kChildSlots];
// Set once children may be copies of this program, which need time to end
// their own children when they are ended.
std::atomic<bool> g_children_run_this_program{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Set by the handler when a stop signal arrives, before any child is ended.
std::atomic<bool> g_stop_begun{false};
// Recording windows open right now (see RecordingWindow).
std::atomic<int> g_open_recording_windows{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The signal a child's guard (below) receives when the thread that started
// the child dies.
constexpr int kGuardSignal = SIGUSR2;

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

void sleep_exactly(long milliseconds) {
  timespec request{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0) {
    if (errno != EINTR) return;
    request = remaining;
  }
}

bool child_running(pid_t child) {
  if (child <= 0) return false;
  siginfo_t info{};
  // WNOWAIT: the thread that started the child reaps it, not the handler.
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Marks the program as stopping, ends the groups of every running child
// (SIGTERM, a grace period in which the children may clean up their own
// children, then SIGKILL), lets open recording windows close, and lets the
// program die of the signal it received.  When the children are copies of
// this program, the grace period is longer than the one those copies give
// their own tools, so that they have ended them before they are killed.
// Only async-signal-safe calls.
extern "C" void end_children_and_die(int signal_number, siginfo_t*, void*) {
  const int saved_errno = errno;
  g_stop_begun.store(true);
  const int grace_rounds = g_children_run_this_program.load() ? 100 : 20;  // 10 ms each
  for (auto& slot : g_children) {
    const pid_t group = slot.group.load();
    if (group > 0) kill(-group, SIGTERM);
  }
  for (int round = 0; round < grace_rounds; ++round) {
    bool running = false;
    for (auto& slot : g_children) {
      if (slot.group.load() > 0 && child_running(slot.child.load())) running = true;
    }
    if (!running) break;
    sleep_exactly(10);
  }
  for (auto& slot : g_children) {
    const pid_t group = slot.group.load();
    if (group > 0) kill(-group, SIGKILL);
  }
  for (int round = 0; round < 500 && g_open_recording_windows.load() > 0; ++round) sleep_exactly(10);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  errno = saved_errno;
}

// Children are reaped by us, so an "ignore" of SIGCHLD (which makes the
// kernel reap them and waitpid fail) is undone before every start.  Once per
// process, the interrupt signals that still have their default action get
// the handler above; signals the program was started with ignored stay
// ignored.
void prepare_signal_handling() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    sigaction(SIGCHLD, &reset, nullptr);
  }
  static const bool prepared = [] {
    struct sigaction current {};
    for (int signal_number : kForwardedSignals) {
      if (sigaction(signal_number, nullptr, &current) != 0) continue;
      if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
      struct sigaction handler {};
      handler.sa_sigaction = end_children_and_die;
      handler.sa_flags = SA_SIGINFO;
      sigfillset(&handler.sa_mask);
      sigaction(signal_number, &handler, nullptr);
    }
    return true;
  }();
  (void)prepared;
}

// A slot of the running-children table, released before the child's group
// is ended and reaped, so that the handler never signals a group that may
// no longer exist.
struct ChildRegistration {
  ChildSlot* slot = nullptr;
  ChildRegistration(pid_t group, pid_t child) {
    for (auto& candidate : g_children) {
      pid_t expected = 0;
      if (candidate.group.compare_exchange_strong(expected, group)) {
        candidate.child.store(child);
        slot = &candidate;
        return;
      }
    }
  }
  ~ChildRegistration() {
    if (slot == nullptr) return;
    slot->child.store(0);
    slot->group.store(0);
  }
  ChildRegistration(const ChildRegistration&) = delete;
  ChildRegistration& operator=(const ChildRegistration&) = delete;
};

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Blocks every signal for the current thread while alive.
struct SignalBlock {
  sigset_t previous{};
  SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t wait_blocking(pid_t pid, int& status) {
  for (;;) {
    const pid_t result = waitpid(pid, &status, 0);
    if (result >= 0 || errno != EINTR) return result;
  }
}

void close_all_descriptors() {
  if (close_range(0, ~0U, 0) == 0) return;
  rlimit limit{};
  const rlim_t count = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 0; fd < count; ++fd) ::close(static_cast<int>(fd));
}

// The guard of a child's process group: a copy of this process that leads
// the group the child runs in and only waits.  When the thread that started
// the child dies, however it dies, the kernel sends the guard kGuardSignal
// (its parent-death signal), and the guard kills its whole group: the child,
// and whatever the child started in its group, which the child's own
// parent-death signal would leave running.  It holds no descriptor, so it
// keeps no file, pipe or lock of this process open.  Runs in the child of
// fork with every signal blocked: async-signal-safe calls only.
[[noreturn]] void run_group_guard(pid_t parent) {
  setpgid(0, 0);
  if (prctl(PR_SET_PDEATHSIG, kGuardSignal) == 0 && getppid() == parent) {
    close_all_descriptors();
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kGuardSignal);
    for (;;) {
      siginfo_t info{};
      // The death signal names the parent as its sender; a stray signal of
      // the same number from anyone else is ignored while the parent lives.
      if (sigwaitinfo(&wake, &info) == kGuardSignal && (info.si_pid == parent || getppid() != parent)) break;
    }
  }
  if (getpgrp() == getpid()) kill(0, SIGKILL);  // never the parent's group
  _exit(0);
}

// Owns a child's process group through its guard: ends the group (what the
// child left in it, and the guard) and reaps the guard.
struct GuardedGroup {
  pid_t guard = -1;
  ~GuardedGroup() {
    if (guard <= 0) return;
    kill(-guard, SIGKILL);
    int status = 0;
    wait_blocking(guard, status);
  }
};

// Ends the child's whole group (SIGTERM, 250 ms, SIGKILL) and reaps the
// child.
void kill_group_and_reap(pid_t group, pid_t pid, int& status) {
  kill(-group, SIGTERM);
  sleep_exactly(250);
  kill(-group, SIGKILL);
  kill(pid, SIGKILL);
  wait_blocking(pid, status);
}

double seconds_between(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
}

}  // namespace

void note_children_run_this_program() { g_children_run_this_program.store(true); }

RecordingWindow::RecordingWindow() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal_number : kForwardedSignals) sigaddset(&stops, signal_number);
  pthread_sigmask(SIG_BLOCK, &stops, &previous_mask);
  // Opened before the stop state is read; the handler sets that state before
  // it waits for open windows: one of the two sees the other.
  g_open_recording_windows.fetch_add(1);
  stop_begun = g_stop_begun.load();
}

RecordingWindow::~RecordingWindow() {
  g_open_recording_windows.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

void wait_for_stop() {
  for (;;) pause();
}

std::string command_for_json(const std::vector<std::string>& argv) {
  std::string text;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += argv[i];
  }
  return text;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& log_path,
                          double timeout_sec, const std::string& working_dir) {
  if (argv.empty()) throw std::runtime_error("cannot run empty command");
  prepare_signal_handling();
  const std::string log_dir = parent_path(log_path);
  if (!log_dir.empty()) kubox_native::ensure_directories(log_dir);
  FileDescriptor log;
  if (!log_path.empty()) {
    log.fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log.fd < 0) throw std::runtime_error("failed to open process log: " + log_path);
  }
  // Everything the child needs is built before fork: after it, the child
  // only makes async-signal-safe calls.
  std::vector<char*> child_argv;
  child_argv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) child_argv.push_back(const_cast<char*>(arg.c_str()));
  child_argv.push_back(nullptr);
  const int log_fd = log.fd;
  const char* const child_dir = working_dir.empty() ? nullptr : working_dir.c_str();

  const pid_t parent = getpid();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  GuardedGroup group;
  std::optional<ChildRegistration> registration;
  {
    SignalBlock block;
    group.guard = fork();
    if (group.guard == 0) run_group_guard(parent);
    if (group.guard > 0) {
      setpgid(group.guard, group.guard);  // also done by the guard; whichever runs first wins
      pid = fork();
    }
    if (pid == 0) {
      struct sigaction current {};
      for (int signal_number : kForwardedSignals) {
        if (sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == end_children_and_die) {
          struct sigaction reset {};
          reset.sa_handler = SIG_DFL;
          sigemptyset(&reset.sa_mask);
          sigaction(signal_number, &reset, nullptr);
        }
      }
      struct sigaction child_default {};
      child_default.sa_handler = SIG_DFL;
      sigemptyset(&child_default.sa_mask);
      sigaction(SIGCHLD, &child_default, nullptr);
      // The child dies with the thread that started it, and runs in the
      // guard's group, which ends with that thread too.
      if (setpgid(0, group.guard) != 0) _exit(127);
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      if (log_fd >= 0) {
        if (dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0) _exit(127);
        ::close(log_fd);
      }
      if (child_dir != nullptr && chdir(child_dir) != 0) _exit(127);
      sigprocmask(SIG_SETMASK, &block.previous, nullptr);
      execvp(child_argv[0], child_argv.data());
      _exit(127);
    }
    if (pid > 0) {
      setpgid(pid, group.guard);  // also done by the child; whichever runs first wins
      registration.emplace(group.guard, pid);
    }
  }
  log.reset();
  if (group.guard < 0 || pid < 0) throw std::runtime_error("fork failed for command: " + command_for_json(argv));

  int status = 0;
  long delay_ms = 1;
  for (;;) {
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) break;
    if (result < 0) {
      if (errno == EINTR) continue;
      // Never leave the child behind, even when waiting for it failed.
      kill_group_and_reap(group.guard, pid, status);
      throw std::runtime_error("waitpid failed for command: " + command_for_json(argv));
    }
    const double elapsed = seconds_between(start, std::chrono::steady_clock::now());
    if (timeout_sec > 0.0 && elapsed > timeout_sec) {
      kill_group_and_reap(group.guard, pid, status);
      char limit[64];
      std::snprintf(limit, sizeof limit, "%f", timeout_sec);
      throw std::runtime_error(std::string("process timed out after ") + limit + "s: " + command_for_json(argv));
    }
    sleep_exactly(delay_ms);
    delay_ms = std::min(delay_ms * 2, 50L);
  }
  const auto end = std::chrono::steady_clock::now();
  ProcessResult result;
  result.exit_code = decode_status(status);
  result.elapsed_sec = seconds_between(start, end);
  return result;
}

double run_checked_process(const std::vector<std::string>& argv, const std::string& log_path,
                           double timeout_sec, const std::string& name, const std::string& working_dir) {
  const ProcessResult result = run_process(argv, log_path, timeout_sec, working_dir);
  if (result.exit_code != 0) {
    throw std::runtime_error(name + " failed with exit code " + std::to_string(result.exit_code) +
                             "; log=" + log_path);
  }
  return result.elapsed_sec;
}

bool executable_supports_option(const std::string& executable, const std::string& option,
                                const std::string& log_path, const std::string& working_dir) {
  static std::mutex cache_mutex;
  static std::map<std::string, bool> cache;
  const std::string key = executable + "\n" + option;
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
  }
  bool supported = false;
  try {
    run_process({executable, "--help"}, log_path, 10.0, working_dir);
    struct stat info {};
    if (!log_path.empty() && ::stat(log_path.c_str(), &info) == 0) {
      supported = kubox_native::read_text(log_path).find(option) != std::string::npos;
    }
  } catch (...) {
    supported = false;
  }
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache[key] = supported;
  return supported;
}

}  // namespace kubox_cli
