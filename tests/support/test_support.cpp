/*
 * Starts real programs for tests, collects what they write and talks to them over loopback. Child
 * processes run either on pipes, where a reader thread gathers output under a mutex, or on a
 * pseudo-terminal, which is read only while a caller waits. The server wrappers build on the pipe
 * variant: they pick a port, start the program and probe until it accepts connections, trying
 * another port if it exits early. Connections exchange frames of four length digits, data and a
 * newline, buffering input until a frame is whole. Waits turn their timeout into a steady-clock
 * deadline, and most failures are reported through ADD_FAILURE rather than thrown.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "auth/password_hash.h"

extern char** environ;

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

// Computed once at the start of a wait, so that all the steps of that wait share one timeout. The
// cast brings Seconds to the clock's own tick, so that the sum is again a time_point of this
// clock.
Clock::time_point deadline_after(Seconds timeout) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Milliseconds left until the deadline, at least 0, for poll.
int millis_until(Clock::time_point deadline) {
  // The clamp matters because poll takes a negative timeout as "wait for ever". The cast drops
  // fractions, so less than one millisecond left gives 0 and poll only looks.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Polls value every interval until it is at most target or has not changed
// for still_rounds polls in a row, at most 10 s; returns the last value.
// The one wait for a count (threads, descriptors) to come to rest.
int settle(const std::function<int()>& value, int target, std::chrono::milliseconds interval,
           int still_rounds) {
  const auto deadline = deadline_after(Seconds(10));
  int last = value();
  // A change starts the count of equal polls again. With still_rounds 2 and a target below 6, the
  // values 7, 7, 6, 6, 6 end the loop at the fifth: still goes 1, 0, 1, 2.
  for (int still = 0; last > target && still < still_rounds && Clock::now() < deadline;) {
    std::this_thread::sleep_for(interval);
    const int now = value();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// Takes the descriptor by reference and sets it to -1, so a second call does nothing. Closing the
// same number twice could hit a descriptor that another thread has opened since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment of the child: ours, with the options' changes.
std::vector<std::string> child_environment(const ChildOptions& options) {
  // A map holds one value per name, so an option replaces an inherited variable instead of adding
  // a second entry with the same name.
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    // Only the first '=' separates, so a value may contain more of them. An entry without one is
    // dropped.
    if (equals != std::string::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Removals come before additions: a name in both unset_env and env ends up set. Among repeated
  // names in env the last one wins.
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

// Makes the null-terminated array that execve takes. The pointers lead into texts, so they hold
// only as long as the vector and its strings are left unchanged.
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
  // Members are initialised in the order declared here, not in that of the initialiser list. The
  // strings must stay ahead of the pointer arrays, which are built from them.
  std::vector<std::string> argv_;
  std::vector<std::string> envp_;
  std::vector<char*> argv_ptrs_;
  std::vector<char*> envp_ptrs_;
  std::string path_;
};

}  // namespace

std::string binary_path(const std::string& name) {
  return std::string(ORDERBOARD_BINARY_DIR) + "/" + name;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// a success on the last round still counts.
bool eventually(const std::function<bool()>& condition, Seconds timeout) {
  const auto deadline = deadline_after(timeout);
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// --- TempDir ---------------------------------------------------------------

TempDir::TempDir() {
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the root directory.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orderboard-test-XXXXXX";
  // mkdtemp writes the name it chose over the X's in pattern, which is why pattern is a mutable
  // string and becomes the path afterwards. On failure path_ stays empty.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Nothing was created when mkdtemp failed, so there is nothing to remove.
  if (path_.empty()) return;
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  std::error_code error;
  // If the directory cannot be opened, error is set and the iterator equals the end, so the loop
  // is skipped and the failure is reported below.
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    names.push_back(entry.path().filename().string());
  }
  if (error) ADD_FAILURE() << "cannot list " << path_ << ": " << error.message();
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t file_mode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "cannot stat " << path << ": " << std::strerror(errno);
    return 0;
  }
  // Drops the file type and keeps the permission, set-id and sticky bits: a regular file with
  // 0100600 gives 0600.
  return info.st_mode & 07777;
}

// --- credentials -------------------------------------------------------------

std::string hash_password(const std::string& password, const std::string& prefix,
                          unsigned long count) {
  // A hash that cannot be made fails the test but does not throw, so the caller goes on with an
  // empty string.
  try {
    return PasswordHash::hash(password, prefix, count);
  } catch (const PasswordHash::HashError& e) {
    ADD_FAILURE() << "no " << prefix << " hash: " << e.what();
    return "";
  }
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& content,
                       mode_t mode) {
  std::string path = dir.file(name);
  {
    // The inner block ends the stream's life, so the content is flushed and the file closed before
    // chmod and before the caller gets the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "could not write " << path;
  }
  // The umask limits the mode a new file is created with; chmod sets exactly the one asked for.
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod failed on " << path;
  return path;
}

std::string write_credentials(
    const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& user_password) {
  // Builds one line per account, the user name, a colon and the hash, in the order given.
  std::string content;
  for (const auto& [user, password] : user_password) {
    content += user + ":" + hash_password(password) + "\n";
  }
  return write_file(dir, "credentials", content, 0600);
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

void ChildProcess::start(const ChildOptions& options) {
  // ExecImage reads argv[0], so an empty argv has to be turned away before it is built.
  if (options.argv.empty()) {
    ADD_FAILURE() << "ChildProcess needs an argv";
    return;
  }
  const ExecImage image(options);

  // Index 0 is the reading end and 1 the writing end. The first three become the child's standard
  // streams; wake stays in this process and carries the destructor's signal to the reader thread.
  int in[2], out[2], err[2], wake[2];
  // With O_CLOEXEC, other children do not keep these ends after their exec; a stray copy of a
  // writing end would hold back end of file. The copies dup2 makes in the child lack the flag, so
  // descriptors 0 to 2 survive exec.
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
    image.exec();
    // Reached only when execve failed. The text is a static array sent with write, since buffered
    // output is not allowed between fork and exec; 127 is the status shells use for a command not
    // found.
    static const char message[] = "exec failed\n";
    ssize_t ignored = ::write(2, message, sizeof message - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends have just been closed on this side. If the parent kept out[1] or err[1], the
  // reader would never see end of file.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];
  // No reader thread is started in this case. The two wake descriptors stay open until the
  // destructor closes them.
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    return;
  }
  // The reader must run before stdin_text is written: a child that answers while it reads could
  // otherwise fill its output pipe and stop reading, and both sides would wait for each other.
  reader_ = std::thread([this] { read_output(); });
  // Text given in the options is the whole input, so stdin is closed after it and the child sees
  // end of file. Without it, stdin stays open for write_stdin.
  if (options.stdin_text) {
    write_stdin(*options.stdin_text);
    close_stdin();
  }
}

// The order matters: end and reap the child, wake the reader, join it, and only then close the
// descriptors it polls.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reap(false)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_stdin();
  // The end of the child need not close the pipes, as a process it started may still hold them.
  // The wake byte ends the reader's poll in that case too.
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

// Body of the reader thread. It appends to stdout_ and stderr_ until both streams have ended or
// the destructor wakes it, and notifies the waiting methods after each change.
void ChildProcess::read_output() {
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    // poll skips entries with a negative descriptor, so a stream that has ended no longer wakes
    // the loop while the other is still read.
    pollfd fds[3] = {{out_open ? stdout_fd_ : -1, POLLIN, 0},
                     {err_open ? stderr_fd_ : -1, POLLIN, 0},
                     {wake_read_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and it takes
      // the read returning 0 to mark the stream as ended.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Taken after read, so the lock is held only for the append and not during the system call.
      std::lock_guard<std::mutex> guard(mutex_);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // Set on each way out of the loop, including a poll error and the wake byte, so that wait_exit
  // and wait_for do not sit out their timeouts.
  output_closed_ = true;
  changed_.notify_all();
}

// Returns false on timeout, on an error or when stdin is closed, and part of the text may have
// been written by then.
bool ChildProcess::write_stdin(const std::string& text, Seconds timeout) {
  auto deadline = deadline_after(timeout);
  std::size_t done = 0;
  while (done < text.size()) {
    if (stdin_fd_ < 0) return false;
    pollfd fd = {stdin_fd_, POLLOUT, 0};
    if (::poll(&fd, 1, millis_until(deadline)) <= 0) return false;
    // A pipe whose reading end is gone reports POLLERR. Writing to it would raise SIGPIPE in the
    // test program itself.
    if ((fd.revents & (POLLERR | POLLHUP)) != 0) return false;
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // write may take only part of the text; the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}

// Returns true when there is nothing left to wait for: no child was started, or its status is
// known. A status of 0 or more marks a child as reaped, and it must not be waited for again, as
// its pid may by then belong to another process.
bool ChildProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  // With WNOHANG a result of 0 means the child is still running; a waitpid error gives false as
  // well.
  if (result != pid_) return false;
  if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    // The shells' convention for death by signal: SIGKILL (9) gives 137, SIGTERM (15) gives 143.
    status_ = 128 + WTERMSIG(raw);
  } else {
    status_ = 255;
  }
  return true;
}

// Returns -1 if no child was started or it is still running at the deadline; the child is left
// alone then. A zero timeout checks once.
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
  // This wait comes on top of timeout. It runs to its end if another process still holds the
  // output pipes, and the status is returned either way.
  changed_.wait_for(lock, std::chrono::seconds(10), [this] { return output_closed_; });
  return status_;
}

// Asking also reaps: the first call after the child's end records its status, which wait_exit
// returns later.
bool ChildProcess::running() {
  return pid_ > 0 && !reap(false);
}

void ChildProcess::kill(int sig) {
  // Once the child is reaped its pid may be reused, so no signal is sent after that.
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

// Returns a copy made under the lock, because the reader thread may append at any moment.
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
  // The pointer to member picks the stream. The search covers all text so far, so output from
  // before the call counts too.
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait also ends when output closes, since no more text can come. The second find, still
  // under the lock, tells a match from that end.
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

// --- ServerProcess -----------------------------------------------------------

PtyProcess::PtyProcess(const ChildOptions& options) {
  if (options.argv.empty()) {
    ADD_FAILURE() << "PtyProcess needs an argv";
    return;
  }
  const ExecImage image(options);
  int master_fd = -1;
  int slave_fd = -1;
  // A fixed size of 24 by 80, so that what the program draws does not depend on the terminal the
  // tests run in.
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return;
  }
  // Both ends are owned from here on and get closed if fork fails. The parent keeps the slave as
  // well, to read and change the terminal settings.
  master_.reset(master_fd);
  slave_.reset(slave_fd);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(master_fd);
    // Starts a new session with the slave as its controlling terminal and as descriptors 0 to 2,
    // so that the child can open /dev/tty and gets signals from typed keys. Status 126 tells this
    // failure from a failed exec, 127.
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

// Each match moves found_end_ past itself, so waiting twice for the same prompt needs two prompts
// in the output. There is no reader thread: output_ grows only while this method or wait_exit
// reads.
bool PtyProcess::wait_for(const std::string& text, Seconds timeout) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    std::size_t at = output_.find(text, found_end_);
    if (at != std::string::npos) {
      found_end_ = at + text.size();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    // Waits in steps of at most 50 ms, cut short near the deadline.
    read_some(std::min(50, millis_until(deadline)));
  }
}

void PtyProcess::type(const std::string& keys) {
  // ASSERT_EQ returns from the function on failure, which GoogleTest allows only in one that
  // returns void.
  ASSERT_EQ(::write(master_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// Both ends of the terminal share one set of settings, so the slave kept here shows what the child
// has set, such as echo off during a password prompt.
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
  // TCSANOW makes the change take effect at once, without waiting for pending output.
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
      // Reading doubles as the pause between checks and keeps the terminal's buffer from filling
      // up: a child blocked on its output could never exit.
      read_some(50);
    }
  }
  // Takes in what the child wrote just before its end, until nothing more is ready.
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

namespace {

// The lowest port the kernel hands out to outgoing connections (32768 by
// default).
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // An unreadable file and a value of 0 both give the default.
  return range >> low ? low : 32768;
}

// True if a server could listen on port on every address now. With
// SO_REUSEADDR, as the server binds, so that connections of an earlier
// server on that port, still in TIME_WAIT, do not count.
bool port_free(int port) {
  // An IPv6 socket with IPV6_V6ONLY off covers IPv4 addresses too, so one bind tests both. It is
  // closed on return, so the port is tested but not reserved.
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int one = 1;
  int zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

int free_port() {
  // One generator per thread needs no lock. The pid is mixed into the seed so that test programs
  // running side by side try different ports.
  thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  // Stays below the ports of outgoing connections, which could otherwise take the chosen one
  // before the server binds it. With the default of 32768 the range is 10000 to 32767.
  const int high = std::min(ephemeral_low(), 65536) - 1;
  const int low = high > 11000 ? 10000 : 1024;
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = pick(random);
    if (port_free(port)) return port;
  }
  // 0 means that no free port turned up in 500 tries.
  return 0;
}

// The address is left with port 0, so the kernel picks a free port at bind and getsockname reads
// it back into address.
LoopbackListener::LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd_.get(), 16) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

UniqueFd LoopbackListener::accept(Seconds timeout) {
  pollfd ready{fd_.get(), POLLIN, 0};
  const int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  // Returns an empty UniqueFd when no connection comes in time.
  if (::poll(&ready, 1, millis) != 1) return UniqueFd();
  return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

namespace {

// True once 127.0.0.1:port takes a connection (which is closed again).
bool port_accepts(int port) {
  // A successful probe is a real connection that the server starts to serve, which is why
  // ServerProcess waits for its thread to go again.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ServerProcess::ServerProcess(ServerOptions options) {
  credentials_ = write_credentials(dir_, options.accounts);
  if (::chmod(credentials_.c_str(), options.credentials_mode) != 0) ADD_FAILURE() << "chmod failed";
  // The port may be taken between free_port and the server's bind; then the
  // server exits and another port is tried.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    port_ = free_port();
    ChildOptions child;
    if (!options.prefix.empty()) {
      // env finds the prefix program on PATH and execs it in place, so the
      // pid stays the server's.
      child.path = "/usr/bin/env";
      // With the prefix {"prlimit", "--nofile=64"} the command becomes env prlimit --nofile=64,
      // then the server's path and the port.
      child.argv.push_back("env");
      child.argv.insert(child.argv.end(), options.prefix.begin(), options.prefix.end());
    }
    child.argv.push_back(binary_path("server"));
    child.argv.push_back(std::to_string(port_));
    child.env = options.env;
    // Added last, so it wins over an entry of the same name in options.env.
    child.env.emplace_back("ORDERBOARD_CREDENTIALS", credentials_);
    child_.reset();
    child_.emplace(child);
    auto deadline = deadline_after(Seconds(10));
    // Ends as soon as the child exits, so a port that was taken costs no 10 s wait.
    while (Clock::now() < deadline && child_->running()) {
      // Read before the probe, so that the probe's own thread is not part of the count to come
      // back to.
      const int threads_before = thread_count();
      if (port_accepts(port_)) {
        // The socket listens a moment before the start line is written;
        // tests that take stderr as it is now must not get it later.
        ready_ = child_->wait_for_stderr(" listening on ");
        if (!ready_) break;
        // The probe's own connection thread must be gone before a test
        // counts threads.
        wait_for_threads(threads_before);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only a server that has exited is tried again on another port.
    if (!ready_ && child_->running()) break;  // alive but not listening: give up
  }
  if (!ready_) ADD_FAILURE() << "server did not start; stderr: " << child_->stderr_text();
}

ServerProcess::~ServerProcess() {
  stop();
}

// Can be called again: kill does nothing to a child already reaped, and wait_exit returns the
// recorded status. A server that outlasts SIGTERM by 5 s is killed, which gives 137.
int ServerProcess::stop() {
  if (!child_) return -1;
  child_->kill(SIGTERM);
  int status = child_->wait_exit(Seconds(5));
  if (status < 0) {
    child_->kill(SIGKILL);
    status = child_->wait_exit(Seconds(5));
  }
  return status;
}

void ServerProcess::wait_for_threads(int count) const {
  // A runtime may also start a helper thread of its own meanwhile, so a
  // count that holds still for 100 ms will do as well.
  settle([this] { return thread_count(); }, count, std::chrono::milliseconds(5), 20);
}

long ServerProcess::memory_kib(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that starts the same way. atol skips the
    // blanks and stops before the unit, so "VmRSS:    5120 kB" gives 5120.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

int ServerProcess::thread_count() const {
  std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // 8 is the length of "Threads:"; atoi skips the tab after it.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Returns "" for equal lists. With got {a, b} and want {a, c} it says "message 1 is b instead of
// c", counting from 0; lengths are compared only when the common part agrees.
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want) {
  const std::size_t common = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (got[i] != want[i]) {
      return "message " + std::to_string(i) + " is " + got[i].substr(0, 80) + " instead of " +
             want[i].substr(0, 80);
    }
  }
  if (got.size() == want.size()) return "";
  return std::to_string(got.size()) + " messages instead of " + std::to_string(want.size());
}

DisplayFeed::DisplayFeed(std::unique_ptr<Connection> connection,
                         std::function<bool(const std::string&)> stop_at, Seconds timeout)
    : connection_(std::move(connection)) {
  // Without a connection no thread starts, and wait() returns an empty list.
  if (!connection_) return;
  // changes_ has no lock: the thread alone touches it until wait() has joined.
  reader_ = std::thread([this, stop_at, timeout] {
    const auto deadline = deadline_after(timeout);
    while (Clock::now() < deadline) {
      // Ten seconds without a message end the feed. As the deadline is checked only between
      // messages, the thread may run past it by up to that long.
      auto message = connection_->receive(Seconds(10));
      if (!message) break;
      // Heartbeats are not recorded, but they keep a quiet feed going until the deadline.
      if (*message == "DISP_HEARTBEAT") continue;
      changes_.push_back(*message);
      // Tested after the append, so the message that ends the feed is the last one in changes_.
      if (stop_at(*message)) break;
    }
  });
}

// The thread uses this object, so it must have ended before the members go.
DisplayFeed::~DisplayFeed() {
  wait();
}

const std::vector<std::string>& DisplayFeed::wait() {
  if (reader_.joinable()) reader_.join();
  return changes_;
}

// Joins first, because the reader still uses connection_ until it ends. This waits for the feed to
// finish; it does not cut it short.
void DisplayFeed::close() {
  wait();
  connection_.reset();
}

int settled_thread_count(const ServerProcess& server) {
  Connection(server.port()).close();
  // A running server's count cannot fall to -1, so only five equal polls in a row or the 10 s
  // limit end the wait. If the count cannot be read, thread_count gives -1 and it ends at once.
  return settle([&] { return server.thread_count(); }, -1, std::chrono::milliseconds(100), 5);
}

// The byte count belongs to the frame stderr_before_marker sends: "END_OF_CASE" has 11 characters.
// Change the two together.
const char* const kDiagnosticsMarker =
    "Error communicating with client: invalid message type (11 bytes)\n";

std::string stderr_before_marker(ServerProcess& server) {
  Connection marker(server.port());
  marker.send_frame("END_OF_CASE");
  if (!server.wait_for_stderr(kDiagnosticsMarker)) return "<no marker>";
  const std::string text = server.stderr_text();
  return text.substr(0, text.find(kDiagnosticsMarker));
}

std::string without_start_notes(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a test for a
    // prefix.
    if (line.rfind("Warning: open file limit", 0) != 0 &&
        line.rfind("orderboard server ", 0) != 0) {
      kept += line + "\n";
    }
  }
  return kept;
}

bool is_audit_line(const std::string& line) {
  return line.rfind("login accepted: ", 0) == 0 || line.rfind("login refused: ", 0) == 0;
}

std::string diagnostics_so_far(ServerProcess& server) {
  std::istringstream lines(without_start_notes(stderr_before_marker(server)));
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (!is_audit_line(line)) kept += line + "\n";
  }
  return kept;
}

std::vector<std::string> audit_lines_so_far(ServerProcess& server) {
  std::istringstream lines(stderr_before_marker(server));
  std::vector<std::string> audit;
  for (std::string line; std::getline(lines, line);) {
    if (is_audit_line(line)) audit.push_back(line);
  }
  return audit;
}

// --- NatsServerProcess -------------------------------------------------------

namespace {

// nats-server on PATH, else where Debian puts it.
std::string nats_server_path() {
  const char* path = std::getenv("PATH");
  // An unset PATH leaves an empty first entry; the end > start test below skips it, as it does any
  // other empty entry.
  std::string dirs = path ? path : "";
  dirs += ":/usr/sbin:/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/nats-server";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // execve does not search PATH, so this name works only if the program is in the current
  // directory. Otherwise the child reports "exec failed", which start() shows with the log.
  return "nats-server";
}

}  // namespace

NatsServerProcess::NatsServerProcess(std::string store_dir) : store_dir_(std::move(store_dir)) {}

NatsServerProcess::~NatsServerProcess() {
  stop();
}

std::string NatsServerProcess::url() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

// The first call picks a port and later ones keep it, so url() and the store directory stay the
// same over a restart.
bool NatsServerProcess::start() {
  stop();
  // A fresh port may be taken before nats-server binds it; then try another.
  const bool keep_port = port_ != 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!keep_port) port_ = free_port();
    ChildOptions child;
    child.path = nats_server_path();
    child.argv = {"nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
                  store_dir_};
    child_.reset();
    child_.emplace(child);
    auto deadline = deadline_after(Seconds(10));
    while (Clock::now() < deadline && child_->running()) {
      if (port_accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A kept port that another process took meanwhile cannot be helped.
    if (child_->running() || keep_port) break;
  }
  ADD_FAILURE() << "nats-server did not start; its log: " << log_text();
  return false;
}

int NatsServerProcess::stop() {
  // For a server that has already ended this returns its recorded status, and -1 if none was ever
  // started.
  if (!child_ || !child_->running()) return child_ ? child_->wait_exit(Seconds(0)) : -1;
  child_->kill(SIGTERM);
  int status = child_->wait_exit(Seconds(10));
  if (status < 0) {
    child_->kill(SIGKILL);
    status = child_->wait_exit(Seconds(5));
  }
  return status;
}

// --- Connection --------------------------------------------------------------

UniqueFd connect_loopback(int port, Seconds timeout, int receive_buffer,
                          const std::string& source) {
  // The socket is non-blocking during connect so that poll can bound the wait by the deadline; it
  // is made blocking again before it is returned.
  auto deadline = deadline_after(timeout);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    ADD_FAILURE() << "socket failed: " << std::strerror(errno);
    return fd;
  }
  // Before connect, so that the window the peer sees is small from the start.
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << "could not bind to " << source << ": " << std::strerror(errno);
      return UniqueFd();
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error = result == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    pollfd pending = {fd.get(), POLLOUT, 0};
    socklen_t length = sizeof error;
    if (::poll(&pending, 1, millis_until(deadline)) != 1) {
      // poll only tells that the attempt is over; SO_ERROR holds its outcome, 0 for success.
      error = ETIMEDOUT;
    } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error == 0) result = 0;
  }
  if (result != 0) {
    // The reason tells a busy machine (EADDRNOTAVAIL: no local port left)
    // from a server that is not there.
    ADD_FAILURE() << "could not connect to 127.0.0.1:" << port << ": " << std::strerror(error);
    return UniqueFd();
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Connection::Connection(int port, Seconds timeout) : Connection(port, "", timeout) {}

// release() hands the descriptor over to fd_, which close() then closes.
Connection::Connection(int port, const std::string& source, Seconds timeout)
    : fd_(connect_loopback(port, timeout, 0, source).release()) {}

Connection::~Connection() {
  close();
}

void Connection::close() {
  close_fd(fd_);
}

bool Connection::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// The length counts the newline but not itself: "END_OF_CASE" becomes "0012END_OF_CASE" and a
// newline. Data of more than 9998 characters no longer fits four digits.
std::string frame(const std::string& data) {
  char length[8];
  std::snprintf(length, sizeof length, "%04zu", data.size() + 1);
  return length + data + "\n";
}

bool Connection::send_frame(const std::string& text) {
  return send_raw(frame(text));
}

// Reads once into buffer_. True means "look again", even if a signal interrupted the read and
// nothing came; false means timeout or end, and closed_ tells which.
bool Connection::fill(Clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  pollfd fd = {fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&fd, 1, millis_until(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    // A connection error such as a reset counts as closed too. Bytes already in buffer_ can still
    // be taken.
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// On timeout nothing is removed, so a later call finds the bytes that did arrive.
std::optional<std::string> Connection::receive_bytes(std::size_t n, Seconds timeout) {
  auto deadline = deadline_after(timeout);
  while (buffer_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string result = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return result;
}

// Leaves the frame in buffer_ until it is complete, so after a timeout the next call can carry on.
// For "0003OK" and a newline the length is 3, the result "OK", and 7 bytes are erased.
std::optional<std::string> Connection::receive(Seconds timeout) {
  auto deadline = deadline_after(timeout);
  while (buffer_.size() < 4) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    char digit = buffer_[static_cast<std::size_t>(i)];
    if (digit < '0' || digit > '9') {
      ADD_FAILURE() << "frame length is not four digits: " << buffer_.substr(0, 4);
      return std::nullopt;
    }
    length = length * 10 + static_cast<std::size_t>(digit - '0');
  }
  while (buffer_.size() < 4 + length) {
    if (!fill(deadline)) return std::nullopt;
  }
  // The zero test comes first: such a frame has no newline, and the index would point at the last
  // length digit.
  if (length == 0 || buffer_[3 + length] != '\n') {
    ADD_FAILURE() << "frame without its newline";
    return std::nullopt;
  }
  std::string data = buffer_.substr(4, length - 1);
  buffer_.erase(0, 4 + length);
  return data;
}

// Keeps reading until the peer closes; whatever arrives meanwhile stays in buffer_ for receive().
bool Connection::peer_closed(Seconds timeout) {
  auto deadline = deadline_after(timeout);
  while (!closed_) {
    if (!fill(deadline) && !closed_) return false;
  }
  return true;
}

// The next frame counts as the answer, so frames that are still unread must be received first.
std::optional<std::string> Connection::request(const std::string& line, Seconds timeout) {
  if (!send_frame(line)) return std::nullopt;
  return receive(timeout);
}

std::optional<std::string> Connection::login(const std::string& mode, const std::string& user,
                                             const std::string& password) {
  return request("LOGIN|" + mode + "|" + user + "/" + password);
}

}  // namespace TestSupport
