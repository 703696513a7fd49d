#pragma once

// Child processes for tests: a program with its output captured through
// pipes (ChildProcess), or on a pseudo-terminal of its own (PtyProcess),
// and the path of the build's programs.

#include <sys/types.h>
#include <termios.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/unique_fd.h"
#include "waiting.h"

namespace TestSupport {

// The build directory's program of that name (ORDERBOARD_BINARY_DIR/name).
std::string binary_path(const std::string& name);

struct ChildOptions {
  std::vector<std::string> argv;                         // argv[0] is run unless path is set
  std::string path;                                      // the executable, if not argv[0]
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  std::vector<std::string> unset_env;                    // removed
  std::optional<std::string> stdin_text;                 // written at start, then stdin closed
};

// A child process with pipes on its standard input, output and error. A
// reader thread collects all output as it comes, so a chatty child never
// blocks. The destructor kills (SIGKILL) and reaps a child still running.
// Accessors may be called from any thread.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  explicit ChildProcess(std::vector<std::string> argv,
                        std::vector<std::pair<std::string, std::string>> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes text to the child's standard input; false if it could not be
  // written within the timeout or stdin is closed.
  bool write_stdin(const std::string& text, Seconds timeout = Seconds(10));
  void close_stdin();

  // The exit status (0-255), 128 + signal number if a signal ended it, or -1
  // if it is still running after the timeout. Once it has returned a status,
  // stdout_text() and stderr_text() hold everything the child wrote (unless
  // a descendant keeps the pipes open). Later calls return the same status.
  int wait_exit(Seconds timeout = Seconds(10));
  bool running();

  // Sends sig to the child (nothing if it has been reaped).
  void kill(int sig);

  std::string stdout_text() const;
  std::string stderr_text() const;

  // True as soon as the collected output contains the substring; false if it
  // does not within the timeout.
  bool wait_for_stdout(const std::string& substring, Seconds timeout = Seconds(10));
  bool wait_for_stderr(const std::string& substring, Seconds timeout = Seconds(10));

 private:
  void start(const ChildOptions& options);
  void read_output();
  bool wait_for(std::string ChildProcess::*text, const std::string& substring, Seconds timeout);
  bool reap(bool block);

  pid_t pid_ = -1;
  int status_ = -1;  // exit status once reaped
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool output_closed_ = false;
  std::thread reader_;
};

// A program on a pseudo-terminal of its own (80 columns, 24 rows) that is its
// standard input, output and error, as for a person at a keyboard. Output
// is read only inside the calls below. Not thread-safe.
class PtyProcess {
 public:
  // Uses argv, path, env and unset_env of the options (not stdin_text).
  explicit PtyProcess(const ChildOptions& options);
  // Kills (SIGKILL) and reaps a child still running.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads the terminal until text appears after the end of the text that
  // the previous successful wait_for found; false if not within the
  // timeout (then the place to search from stays).
  bool wait_for(const std::string& text, Seconds timeout = Seconds(10));

  // Writes keys to the terminal as if typed (fails the test if it cannot).
  void type(const std::string& keys);

  // Whether the terminal echoes input now (readable after the exit too).
  bool echo_on() const;
  // The terminal's settings now, and putting settings on it (as a shell
  // does when it takes the terminal back from a stopped program).
  termios settings() const;
  void set_settings(const termios& settings);

  // As ChildProcess::wait_exit; afterwards output() holds everything.
  int wait_exit(Seconds timeout = Seconds(10));

  // Everything the terminal has shown so far, escape sequences included.
  const std::string& output() const { return output_; }
  // The output after the end of the last text that wait_for found.
  std::string output_since_found() const { return output_.substr(found_end_); }

 private:
  // Appends what arrives within wait_ms; false on nothing or end.
  bool read_some(int wait_ms);

  pid_t pid_ = -1;
  int status_ = -1;
  UniqueFd master_;
  UniqueFd slave_;  // kept open so that its settings can be read after the exit
  std::string output_;
  std::size_t found_end_ = 0;
};

}  // namespace TestSupport
