#include "atlas/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "atlas/interrupt_check.hpp"
#include "core/project_files.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace kolma::atlas {

namespace fs = std::filesystem;

namespace {

// rev-parse's answer, a commit and a branch name, is far below this; more means
// something else is talking.
constexpr size_t kMaxOutput = 4096;

// rev-parse answers in milliseconds. A git still running after this is
// stuck on something the repository planted (a FIFO as `.git/HEAD` blocks
// its read for good), and without a limit the scan would wait with it. A
// call runs git once (see GitQueries), so this is all it waits for git.
constexpr std::chrono::seconds kDeadline{5};

// How long one wait for git's output or exit lasts before Ctrl-C is looked
// at again: a signal may be taken by another thread, or only flagged by the
// host, and then it does not cut the wait short.
constexpr std::chrono::milliseconds kInterruptSlice{100};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ok;
  SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ok;
  SpawnAttr() { ok = posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

// The deadline of a whole run of git, its output and its exit alike, cut
// into slices so that Ctrl-C is looked at between them.
class GitWait {
 public:
  explicit GitWait(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  // How long the next wait may last in milliseconds; none once the deadline
  // passed or Ctrl-C came, which is then kept in `interrupted`.
  std::optional<int> next_slice() {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (interrupted = interrupt_.now(); !interrupted) return std::nullopt;
    return static_cast<int>(std::min(left, kInterruptSlice).count());
  }

  Status interrupted;

 private:
  const std::chrono::steady_clock::time_point deadline_;
  const InterruptCheck interrupt_{"while waiting for git"};
};

// What one run of git printed, when it exited with status 0 in time; none
// otherwise. Only Ctrl-C fails it.
Result<std::optional<std::string>> run_git(const fs::path& project_root, std::vector<std::string> args) {
  using Printed = std::optional<std::string>;
  auto git = find_git_executable(project_root);
  if (!git) return Printed{};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Printed{};
  core::UniqueFd read_end(pipe_fds[0]);
  core::UniqueFd write_end(pipe_fds[1]);

  SpawnActions fa;
  SpawnAttr sa;
  if (!fa.ok || !sa.ok) return Printed{};
  // The working directory changes in the child only; the parent's stays.
  if (posix_spawn_file_actions_addchdir_np(&fa.actions, project_root.c_str()) != 0) return Printed{};
  if (posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) return Printed{};
  if (posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), STDOUT_FILENO) != 0) return Printed{};
  if (posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
    return Printed{};
  }
  // The host interpreter ignores SIGPIPE; git should see the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  // A process group of its own, whose id is git's pid: what git starts (a
  // wrapper script's children) can be killed with it.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string program = git->string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ) != 0) return Printed{};
  write_end.reset();

  std::string out;
  bool overflow = false;
  bool stuck = false;
  GitWait wait(std::chrono::steady_clock::now() + kDeadline);
  char buf[1024];
  while (true) {
    const auto slice = wait.next_slice();
    if (!slice) {
      stuck = true;
      break;
    }
    pollfd readable{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, *slice);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      stuck = true;
      break;
    }
    if (ready == 0) continue;  // the deadline is checked at the top
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxOutput) {
      overflow = true;  // keep draining so the child can finish
      continue;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  // git's exit, looked at but not yet reaped: its pid, and so its group's
  // id, cannot be given to another process before the group is killed.
  bool exited = false;
  // git reaped already, not by us: the host ignores SIGCHLD (or reaps every
  // child itself), so the system took git's exit status with it.
  bool reaped_elsewhere = false;
  if (!stuck) {
    // A git may close its output and stay (a wrapper that lingers), so its
    // exit is waited for under the same deadline. The pidfd turns readable
    // at the exit and ends the poll at once; without one (an older kernel)
    // poll ignores the descriptor and the exit is looked at once a slice.
    const core::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
      siginfo_t info{};
      const int looked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (looked == 0 && info.si_pid == pid) {
        exited = true;
        break;
      }
      if (looked < 0 && errno == ECHILD) {
        reaped_elsewhere = true;
        break;
      }
      if (looked < 0 && errno != EINTR) break;
      const auto slice = wait.next_slice();
      if (!slice) {
        stuck = true;
        break;
      }
      pollfd gone{exit_fd.get(), POLLIN, 0};
      ::poll(&gone, 1, *slice);  // EINTR or not, the exit is looked at again
    }
  }
  // git itself first, should it have left its group: before its group is
  // killed, a child of git's still in it keeps git's pid from being given
  // to another process, even where git was reaped already.
  if (!exited && !reaped_elsewhere) ::kill(pid, SIGKILL);
  // Then the whole group, however git ended: a child it started (a
  // wrapper's `sleep`, one still holding the output open) would otherwise
  // run on, orphaned. Reaped elsewhere, git's pid may be anyone's again,
  // but the group's id is not while a child of git's lives on in it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  bool reaped = false;
  if (!reaped_elsewhere) {
    pid_t done = 0;
    do {
      done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    reaped = done == pid;
  }
  if (!wait.interrupted) return fail(std::move(wait.interrupted.error()));
  // Without its exit status, what git printed may be a failure's output.
  if (stuck || !reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || overflow) return Printed{};
  return Printed{std::move(out)};
}

}  // namespace

std::optional<fs::path> find_git_executable(const fs::path& project_root) {
  const char* env = std::getenv("PATH");
  std::string_view search = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::error_code ec;
  while (true) {
    size_t colon = search.find(':');
    std::string_view entry = search.substr(0, colon);
    // Relative entries (and the empty one, meaning ".") depend on the
    // current directory, which a scan must not trust.
    if (entry.starts_with('/')) {
      fs::path dir = fs::canonical(fs::path(entry), ec);
      if (!ec && !core::lies_within(dir, project_root)) {
        fs::path candidate = dir / "git";
        fs::path target = fs::canonical(candidate, ec);
        if (!ec && !core::lies_within(target, project_root) && fs::is_regular_file(target, ec) &&
            ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> git_output_text(std::string_view raw) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
  if (raw.empty()) return std::nullopt;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return core::lossy_utf8(raw);
}

GitHead git_head_text(std::string_view raw) {
  const std::size_t nl = raw.find('\n');
  if (nl == std::string_view::npos) return {};
  GitHead head{git_output_text(raw.substr(0, nl)), git_output_text(raw.substr(nl + 1))};
  if (!head.commit || !head.branch) return {};
  return head;
}

Result<GitHead> GitQueries::head() {
  if (head_) return *head_;
  auto printed = run_git(project_root_, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"});
  if (!printed) return fail(std::move(printed.error()));
  head_ = *printed ? git_head_text(**printed) : GitHead{};
  return *head_;
}

}  // namespace kolma::atlas
