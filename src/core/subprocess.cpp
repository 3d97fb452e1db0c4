/*
 * Runs external programs without a shell. run_process spawns argv[0] through posix_spawnp with
 * standard input on /dev/null, and sends standard output and error to pipes or to /dev/null as the
 * options ask. It then polls the pipes, collecting or streaming their bytes until both close, the
 * deadline passes or the stdout callback refuses, and finally reaps the child to read its status.
 * spawn_detached starts a child in a new session and returns at once; find_on_path resolves a name
 * against PATH.
 */
#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// The parent's environment, handed unchanged to every spawned child.
extern char** environ;

namespace vantrel {

namespace {

// Builds the null-terminated pointer array that exec-style calls need; the pointers point into
// argv's strings, so argv must stay alive and unchanged while the result is used.
std::vector<char*> make_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Resetting to -1 makes repeated closes harmless, and the read loop treats a negative descriptor
// as a closed pipe.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string find_on_path(const std::string& name) {
  if (name.empty()) return {};
  // A name containing a slash is checked as given, without searching PATH.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p(path);
  size_t start = 0;
  // The <= lets a trailing colon yield one last empty entry: with PATH "/usr/bin:" it tries
  // /usr/bin, then "." for the empty entry.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "empty command";
    return result;
  }
  bool want_out = options.capture_stdout || static_cast<bool>(options.on_stdout);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the child; the dup2 file action still hands it the write
  // end as descriptor 1, because dup2 clears the flag on the copy.
  if (want_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  if (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (want_out)
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  auto args = make_argv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or read would never see end of file once the child exits.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    result.error = std::strerror(rc);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return result;
  }
  result.started = true;

  auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
  char buf[65536];
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
    // Without a timeout poll waits without limit, otherwise for the milliseconds left; once none
    // are left the child is killed and reading stops.
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        result.killed = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Hang-up and error are read too, so end of file (read returning 0) or a read error closes
      // that pipe and removes it from polling.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_pipe[0];
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        close_fd(is_out ? out_pipe[0] : err_pipe[0]);
        continue;
      }
      if (is_out) {
        if (options.on_stdout) {
          // A false return kills the child and closes both pipes, so no further output is read.
          if (!options.on_stdout(buf, static_cast<size_t>(got))) {
            ::kill(pid, SIGKILL);
            result.killed = true;
            close_fd(out_pipe[0]);
            close_fd(err_pipe[0]);
          }
        } else {
          result.out.append(buf, static_cast<size_t>(got));
        }
      } else {
        result.err.append(buf, static_cast<size_t>(got));
      }
    }
    if (result.killed) break;
  }
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);

  int status = 0;
  // Reaps the child after every way out of the loop, a kill included, and retries when a signal
  // interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// POSIX_SPAWN_SETSID puts the child in a new session, apart from the caller's process group; with
// no file actions it inherits the caller's open descriptors except close-on-exec ones, and nothing
// here waits for it.
int spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto args = make_argv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace vantrel
