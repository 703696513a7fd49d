/*
 * Runs one child server through fork and execve, and tracks it by a pid that is 0 whenever there
 * is no child to signal or reap. start waits by connecting to each port in turn while checking
 * that the child still lives. stop, running and kill_hard each collect the exit with waitpid and
 * then clear the pid, so whichever sees the end first takes the exit status and later calls find
 * nothing running.
 */
#include "server_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "io/socket.h"
#include "io/unique_fd.h"
#include "stats.h"

extern char** environ;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// A bare connect is the whole probe; the connection closes again when fd goes out of scope.
bool accepts(const std::string& port) {
  UniqueFd fd(open_clientfd("127.0.0.1", port.c_str()));
  return fd.valid();
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string exit_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

ServerProcess::ServerProcess(std::string binary, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> environment,
                             std::string log_path)
    : binary_(std::move(binary)),
      args_(std::move(args)),
      environment_(std::move(environment)),
      log_path_(std::move(log_path)) {}

ServerProcess::~ServerProcess() {
  if (pid_.load() != 0) kill_hard();
}

bool ServerProcess::start(const std::vector<std::string>& ports, double timeout_seconds,
                          std::string& why) {
  // Everything the child needs is made before the fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool overridden = false;
    // Whole names are compared, up to the '=', so overriding ORDERBOARD_HTTP leaves an inherited
    // ORDERBOARD_HTTP_STREAMS in place.
    for (const auto& [name, value] : environment_) overridden = overridden || name_of(*e) == name;
    if (!overridden) env.emplace_back(*e);
  }
  for (const auto& [name, value] : environment_) env.push_back(name + "=" + value);
  // These pointers lead into the strings of env, so env must not change from here until the
  // execve.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{binary_};
  argv_text.insert(argv_text.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Append mode keeps the output of earlier starts. The copies that dup2 makes in the child do not
  // inherit close-on-exec, so they survive the execve.
  UniqueFd log(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!log.valid() || !null.valid()) {
    why = "cannot open " + log_path_ + ": " + std::strerror(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    why = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    // A loadgen stopped by a signal takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) _exit(127);
    ::dup2(null.get(), 0);
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
    // Not one of this process's sockets (the displays' and writers') may
    // live on in the server.
    ::close_range(3, ~0U, 0);
    ::execve(binary_.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  pid_.store(child);
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_seconds * 1e9);
  std::size_t ready = 0;
  while (ready < ports.size()) {
    // A port that has accepted once is not tried again; the loop moves on to the next.
    if (accepts(ports[ready])) {
      ++ready;
      continue;
    }
    if (!running(why)) {
      why = binary_ + " ended before it served: " + why + " (see " + log_path_ + ")";
      return false;
    }
    if (now_ns() > deadline) {
      kill_hard();
      why = binary_ + " did not accept connections on port " + ports[ready] + " in time";
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

void ServerProcess::reap_blocking() {
  const pid_t pid = static_cast<pid_t>(pid_.load());
  int status = 0;
  // A signal to this process can interrupt the wait, which is then repeated; any other failure
  // ends it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared only after the reap: until then the kernel cannot give the pid to another process, so
  // a signal sent to it cannot hit a stranger.
  pid_.store(0);
}

void ServerProcess::kill_hard() {
  const long pid = pid_.load();
  if (pid == 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  reap_blocking();
}

int ServerProcess::stop(double timeout_seconds, std::string& why) {
  const long pid = pid_.load();
  if (pid == 0) {
    why = "not running";
    return -1;
  }
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_seconds * 1e9);
  while (now_ns() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (done == static_cast<pid_t>(pid)) {
      pid_.store(0);
      why = exit_text(status);
      // A death by signal has no exit status and gives -1, with the signal number in why.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(kPoll);
  }
  kill_hard();
  why = "still running " + std::to_string(timeout_seconds) + " s after SIGTERM; killed";
  return -1;
}

bool ServerProcess::running(std::string& why) {
  const long pid = pid_.load();
  if (pid == 0) {
    why = "not started";
    return false;
  }
  int status = 0;
  const pid_t done = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  // Zero from WNOHANG means the child exists and has not exited. Any other result, a waitpid error
  // included, counts as ended.
  if (done == 0) return true;
  pid_.store(0);
  why = done < 0 ? std::string("waitpid failed: ") + std::strerror(errno) : exit_text(status);
  return false;
}
