/*
 * Runs programs under test and gathers what they print. Both classes build an ExecImage, fork, and
 * let the child do little more than set up its descriptors and exec. ChildProcess leaves its
 * output pipes to a reader thread, which appends to two strings under mutex_ and signals changed_,
 * on which the waiting calls sleep. PtyProcess has no thread and reads the terminal only while
 * wait_for or wait_exit runs. In both, status_ stays negative until the child is reaped; after
 * that its pid may belong to another process and must not be signalled or waited for.
 */
#include "processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

// Resetting fd to -1 makes a second call harmless, so close_stdin() and the destructor may both
// close the same descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment of the child: ours, with the options' changes.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    // Split at the first '=': "A=b=c" gives A the value "b=c".
    if (equals != std::string::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Removals come first, so a name in both lists ends up set; if env names a variable twice, the
  // later value wins.
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// What execve needs for options (argv[0] non-empty), all of it made before
// fork: between fork and exec only async-signal-safe calls are allowed.
// Not copyable: the pointers point into its own strings.
class ExecImage {
 public:
  explicit ExecImage(const ChildOptions& options)
      : argv_(options.argv),
        envp_(child_environment(options)),
        argv_ptrs_(pointers_to(argv_)),
        envp_ptrs_(pointers_to(envp_)),
        path_(options.path.empty() ? options.argv[0] : options.path) {}
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // In the child after fork; returns only when execve failed.
  void exec() const { ::execve(path_.c_str(), argv_ptrs_.data(), envp_ptrs_.data()); }

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> envp_;
  // Members are initialised in the order of declaration, so the pointer arrays must stay below the
  // strings they point into.
  std::vector<char*> argv_ptrs_;
  std::vector<char*> envp_ptrs_;
  std::string path_;
};

}  // namespace

std::string binary_path(const std::string& name) {
  return std::string(ORDERBOARD_BINARY_DIR) + "/" + name;
}

// --- ChildProcess ------------------------------------------------------------

ChildProcess::ChildProcess(const ChildOptions& options) {
  start(options);
}

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::vector<std::pair<std::string, std::string>> env) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  start(options);
}

// Both constructors end here. If it fails before or at the fork, pid_ is not positive: wait_exit()
// then returns -1, running() is false and kill() does nothing.
void ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty()) {
    ADD_FAILURE() << "ChildProcess needs an argv";
    return;
  }
  const ExecImage image(options);

  int in[2], out[2], err[2], wake[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    // The copies made by dup2 survive exec while the original pipe ends are close-on-exec. The
    // program must not inherit the write end of its own input, or it would never see end of file
    // after close_stdin(). SIGPIPE is reset because an ignored signal stays ignored across exec.
    image.exec();
    // Reached only when exec failed: the message arrives in stderr_text() like any other output,
    // and the exit status is 127.
    static const char message[] = "exec failed\n";
    ssize_t ignored = ::write(2, message, sizeof message - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    return;
  }
  reader_ = std::thread([this] { read_output(); });
  // The reader must be running by now: a child that answers while it still reads could otherwise
  // fill its output pipe, stop taking input and leave both sides stuck.
  if (options.stdin_text) {
    write_stdin(*options.stdin_text);
    close_stdin();
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_stdin();
  // A descendant may still hold the output pipes open, so end of file might not come; this byte
  // ends the reader's poll. The descriptors are closed only after the join because the reader uses
  // them until then.
  if (wake_write_fd_ >= 0) {
    char byte = 0;
    ssize_t ignored = ::write(wake_write_fd_, &byte, 1);
    (void)ignored;
  }
  if (reader_.joinable()) reader_.join();
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(wake_read_fd_);
  close_fd(wake_write_fd_);
}

void ChildProcess::read_output() {
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    // poll skips negative descriptors, so a stream that has ended no longer wakes the loop while
    // the other is still open.
    pollfd fds[3] = {{out_open ? stdout_fd_ : -1, POLLIN, 0},
                     {err_open ? stderr_fd_ : -1, POLLIN, 0},
                     {wake_read_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> guard(mutex_);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  // Set however the loop ended, so that no waiter sleeps on for output that cannot come.
  std::lock_guard<std::mutex> guard(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

bool ChildProcess::write_stdin(const std::string& text, Seconds timeout) {
  auto deadline = deadline_after(timeout);
  std::size_t done = 0;
  while (done < text.size()) {
    if (stdin_fd_ < 0) return false;
    pollfd fd = {stdin_fd_, POLLOUT, 0};
    if (::poll(&fd, 1, millis_until(deadline)) <= 0) return false;
    // When the child has closed its input, poll reports an error here, before a write that would
    // raise SIGPIPE in the test itself.
    if ((fd.revents & (POLLERR | POLLHUP)) != 0) return false;
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}

// True when nothing is left to wait for: no child was started, or its status is known. The result
// is kept in status_, so the child is waited for successfully only once. An exit with 3 is stored
// as 3, a death by SIGKILL (9) as 128 + 9 = 137.
bool ChildProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  // With WNOHANG, waitpid gives 0 while the child still runs.
  if (result != pid_) return false;
  if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status_ = 128 + WTERMSIG(raw);
  } else {
    status_ = 255;
  }
  return true;
}

int ChildProcess::wait_exit(Seconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = deadline_after(timeout);
  while (!reap(false)) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let the reader take in the last output the child wrote; on a loaded
  // machine its thread may wait a while for a turn.
  std::unique_lock<std::mutex> lock(mutex_);
  // This wait comes on top of the caller's timeout. If a descendant keeps a pipe open it runs the
  // full 10 s, and the status is returned all the same.
  changed_.wait_for(lock, std::chrono::seconds(10), [this] { return output_closed_; });
  return status_;
}

bool ChildProcess::running() {
  return pid_ > 0 && !reap(false);
}

void ChildProcess::kill(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stdout_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stderr_;
}

bool ChildProcess::wait_for(std::string ChildProcess::*text, const std::string& substring,
                            Seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Closed output also ends the wait, so a child that exits without printing the text fails the
  // call at once instead of after the whole timeout. The second search tells the two cases apart,
  // still under the lock.
  return changed_.wait_for(lock, timeout, [&] {
    return (this->*text).find(substring) != std::string::npos || output_closed_;
  }) && (this->*text).find(substring) != std::string::npos;
}

bool ChildProcess::wait_for_stdout(const std::string& substring, Seconds timeout) {
  return wait_for(&ChildProcess::stdout_, substring, timeout);
}

bool ChildProcess::wait_for_stderr(const std::string& substring, Seconds timeout) {
  return wait_for(&ChildProcess::stderr_, substring, timeout);
}

// --- PtyProcess --------------------------------------------------------------

PtyProcess::PtyProcess(const ChildOptions& options) {
  if (options.argv.empty()) {
    ADD_FAILURE() << "PtyProcess needs an argv";
    return;
  }
  const ExecImage image(options);
  int master_fd = -1;
  int slave_fd = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return;
  }
  // Owned from here on, so both ends are closed even when the fork fails.
  master_.reset(master_fd);
  slave_.reset(slave_fd);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(master_fd);
    // login_tty starts a new session with the slave as its controlling terminal and as descriptors
    // 0 to 2. Status 126 keeps its failure apart from a failed exec, 127.
    if (::login_tty(slave_fd) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    image.exec();
    ::_exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool PtyProcess::wait_for(const std::string& text, Seconds timeout) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    // Searching before looking at the clock lets text already read succeed even with no time left.
    // With "a> b> " in output_, the first wait for "> " matches at 1 and sets found_end_ to 3; the
    // next matches at 4 and sets it to 6.
    std::size_t at = output_.find(text, found_end_);
    if (at != std::string::npos) {
      found_end_ = at + text.size();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    read_some(std::min(50, millis_until(deadline)));
  }
}

void PtyProcess::type(const std::string& keys) {
  ASSERT_EQ(::write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

bool PtyProcess::echo_on() const {
  termios settings{};
  EXPECT_EQ(::tcgetattr(slave_.get(), &settings), 0);
  return (settings.c_lflag & ECHO) != 0;
}

termios PtyProcess::settings() const {
  termios now{};
  EXPECT_EQ(::tcgetattr(slave_.get(), &now), 0);
  return now;
}

void PtyProcess::set_settings(const termios& settings) {
  EXPECT_EQ(::tcsetattr(slave_.get(), TCSANOW, &settings), 0);
}

int PtyProcess::wait_exit(Seconds timeout) {
  auto deadline = deadline_after(timeout);
  while (status_ < 0 && pid_ > 0) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
    } else if (Clock::now() >= deadline) {
      return -1;
    } else {
      // Serves as the pause between checks and also drains the terminal, since a child blocked on
      // a full one would never exit.
      read_some(50);
    }
  }
  // The child may have written more just before it ended; take in what is left without waiting.
  while (read_some(0)) {
  }
  return status_;
}

// The slave end stays open here, so the master never reports a hang-up:
// after the child has gone, poll just finds nothing more.
bool PtyProcess::read_some(int wait_ms) {
  pollfd ready{master_.get(), POLLIN, 0};
  if (::poll(&ready, 1, wait_ms) != 1) return false;
  char buffer[4096];
  ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
  if (n <= 0) return false;
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace TestSupport
