/*
 * Starts a child program with its standard output and error fed into pipes, and collects what it
 * writes until it ends or a deadline passes. The constructor builds the merged environment and the
 * argument vector before forking, so that the child only calls async-signal-safe functions. pump()
 * is the one reader: wait_for_output() and wait() call it in slices of at most 50 ms, so their
 * deadlines are checked between slices. wait() kills the child's process group when time runs out,
 * then reaps it and caches the result in result_. After that, done_ makes later waits, signals and
 * the destructor do nothing to the child.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tessaly::testing {

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the pipe ends from leaking past execve; the dup2 copies made in the child lack
  // the flag, so its stdout and stderr survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The parent's environment is copied into a sorted map, so an override in options.env replaces a
  // variable of the same name instead of duplicating it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(std::string(k).append(1, '=').append(v));
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  // These pointers point into env_strings, which is never changed again before execve, so they
  // stay valid.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  // argv[0] is the program path itself, followed by the caller's args.
  std::vector<std::string> argv_strings{prog};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The working directory is converted to a string before the fork, because the child may not
  // allocate afterwards.
  const std::string cwd = options.cwd.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Standard input comes from /dev/null, so a child that reads it gets end of file instead of
    // blocking; if the open fails, the inherited stdin stays.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::setpgid(0, 0);
    // A failed chdir exits with 127, the same code as a failed execve, so the two cannot be told
    // apart in exit_status.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent closes its write ends so that read() reports end of file once the child and every
  // descendant holding the pipes have closed them.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  // A zero timeout puts the deadline in the past, so a child that is still running is killed and
  // reaped here.
  if (!done_) wait(std::chrono::milliseconds(0));
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::send_signal(int sig) const {
  // After a reap, pid_ may belong to another process, so signals are only sent while done_ is
  // false.
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

// Reads what is available within `timeout`; false once both pipes are closed.
bool Process::pump(std::chrono::milliseconds timeout) {
  // poll() ignores negative descriptors, so a pipe that has already been closed (set to -1) takes
  // part harmlessly.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  // An interrupted poll falls through with every revents still zero, so each pipe that is still
  // open just counts as open.
  if (n < 0 && errno != EINTR) return false;
  bool open = false;
  for (int i = 0; i < 2; ++i) {
    // Each pipe that is not closed below counts as open, whether it delivered data, had no event
    // or failed to read.
    if (fds[i].fd < 0) continue;
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[8192];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0) {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
        continue;
      }
    }
    open = true;
  }
  return open;
}

bool Process::wait_for_output(const std::string& fragment, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only standard output is searched; text that reaches stderr never ends this loop.
  while (result_.out.find(fragment) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
    // Waiting is capped at 50 ms per slice; for example, a 120 ms timeout gives slices of 50, 50
    // and 20 ms.
    if (!pump(std::min(left, std::chrono::milliseconds(50)))) return false;
  }
  return true;
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  // Repeated calls return the cached result without waiting again.
  if (done_) return result_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid reaches the whole process group that the child made with setpgid, so its
      // descendants holding the pipes die too.
      result_.timed_out = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
  // A child that closed its output may still be running: its end is awaited within the same
  // deadline, and it is killed when that passes.
  int status = 0;
  pid_t reaped = 0;
  while (reaped == 0) {
    reaped = ::waitpid(pid_, &status, WNOHANG);
    // An interrupted waitpid is retried as if the child were still running.
    if (reaped < 0 && errno == EINTR) reaped = 0;
    if (reaped != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result_.timed_out = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // After SIGKILL the reap blocks without a deadline, since the child is bound to end.
      while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // With no status to read, exit_status stays -1 and signal stays 0.
  if (reaped < 0) {
    done_ = true;
    return result_;
  }
  // Only one of exit_status and signal is set; the other keeps its default.
  if (WIFEXITED(status)) {
    result_.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  done_ = true;
  return result_;
}

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options) {
  // The destructor of p does nothing more, because wait() has already set done_.
  Process p(program, args, options);
  return p.wait(options.timeout);
}

}  // namespace tessaly::testing
