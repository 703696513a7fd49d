#pragma once

// Helpers for tests that run the real programs: temporary directories and
// credential files, child processes with captured output, a server on a
// free loopback port, and a framed TCP connection to it.
//
// The framing here is written independently of the library's, so a test
// that talks to the server through Connection also checks the server's
// framing. Every wait is bounded by the timeout given.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/unique_fd.h"

namespace TestSupport {

using Seconds = std::chrono::duration<double>;

class Connection;

// The build directory's program of that name (ORDERBOARD_BINARY_DIR/name).
std::string binary_path(const std::string& name);

// Polls condition (every 20 ms) until it holds or the timeout has passed;
// returns whether it held. The one bounded wait for a state that other
// threads or processes bring about.
bool eventually(const std::function<bool()>& condition, Seconds timeout = Seconds(10));

// A fresh directory (mkdtemp under TMPDIR or /tmp), removed with everything
// in it when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // The names in the directory, "." and ".." left out, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// A crypt(3) hash of password made with libxcrypt: a new random salt for the
// scheme prefix ("$6$", "$y$", "$2b$", ...) and cost count (0 = the
// library's default for that scheme). The default, sha512-crypt with 1000
// rounds, is cheap enough for thousands of logins. Fails the test (and
// returns "") when the library refuses.
std::string hash_password(const std::string& password, const std::string& prefix = "$6$",
                          unsigned long count = 1000);

// The permission bits of the file at path (0 and a test failure if it
// cannot be read).
mode_t file_mode(const std::string& path);

// Writes dir/name with content and mode; returns the path.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& content,
                       mode_t mode = 0600);

// Writes dir/credentials with one "user:hash" line per account (hashes from
// hash_password with its defaults), mode 0600; returns the path.
std::string write_credentials(
    const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& user_password);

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

struct ServerOptions {
  // Accounts of the credential file; every hash is hash_password's default.
  std::vector<std::pair<std::string, std::string>> accounts = {{"alice", "secret"}};
  std::vector<std::pair<std::string, std::string>> env;  // extra environment
  std::vector<std::string> prefix;  // run the server under this, e.g. {"prlimit", "--nofile=64"}
  mode_t credentials_mode = 0600;   // of the credential file
};

// build/server started on a free loopback port with a temporary credential
// file (ORDERBOARD_CREDENTIALS). The constructor returns once the port
// accepts connections, the start line is out and the thread of its probe
// connection has ended, or fails the test
// (ADD_FAILURE) after 10 s; ready() says which. stop() and the destructor end it with SIGTERM, then
// SIGKILL.
class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = ServerOptions());
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  pid_t pid() const { return child_->pid(); }
  const std::string& credentials_path() const { return credentials_; }
  ChildProcess& process() { return *child_; }
  std::string stderr_text() const { return child_->stderr_text(); }
  bool wait_for_stderr(const std::string& substring, Seconds timeout = Seconds(10)) {
    return child_->wait_for_stderr(substring, timeout);
  }

  // The Threads: line of /proc/<pid>/status, or -1 if it cannot be read.
  int thread_count() const;
  // A memory line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
  long memory_kib(const std::string& field) const;

  // Ends the server; returns what wait_exit returned.
  int stop();

 private:
  // Until the thread count is at most count (or stops changing).
  void wait_for_threads(int count) const;

  TempDir dir_;
  std::string credentials_;
  int port_ = 0;
  bool ready_ = false;
  std::optional<ChildProcess> child_;
};

// "" when got equals want, else where the two lists of messages first
// differ (lines cut to 80 bytes: some are 8 KB long).
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want);

// A display's feed, collected by a thread of its own from a connection that
// has logged in as a display (taken over here): every message but the
// heartbeats, until stop_at says so, the connection ends or goes quiet for
// 10 s, or the timeout passes. wait() and close() from the owning thread.
class DisplayFeed {
 public:
  DisplayFeed(std::unique_ptr<Connection> connection,
              std::function<bool(const std::string&)> stop_at, Seconds timeout);
  ~DisplayFeed();
  DisplayFeed(const DisplayFeed&) = delete;
  DisplayFeed& operator=(const DisplayFeed&) = delete;

  // Everything collected, once the reader has stopped.
  const std::vector<std::string>& wait();
  // Waits for the reader, then hangs up.
  void close();

 private:
  std::unique_ptr<Connection> connection_;
  std::vector<std::string> changes_;
  std::thread reader_;
};

// The server's thread count once it has settled: a connection has come and
// gone (under the thread sanitizer the runtime adds a thread of its own when
// the server starts its first), then the count has held still for half a
// second (bounded: at most 10 s). The base to compare later counts with.
int settled_thread_count(const ServerProcess& server);

// What the server has written on standard error so far, up to a marker
// line that a fresh connection causes now (its first frame is no message):
// every diagnostic caused before the call is in it. "<no marker>" when the
// marker does not come within 10 s.
std::string stderr_before_marker(ServerProcess& server);
// The same without the start-up notes (the start line "orderboard server
// VERSION listening on ..." and the note about a low descriptor limit,
// which depends on the machine) and without the audit lines of logins.
std::string diagnostics_so_far(ServerProcess& server);
// True for the audit line of a login ("login accepted: ...", "login
// refused: ...").
bool is_audit_line(const std::string& line);
// The audit lines written so far (up to a marker, as above), in order.
std::vector<std::string> audit_lines_so_far(ServerProcess& server);
// A server's standard error text without the start-up notes.
std::string without_start_notes(const std::string& err);
// The marker line itself, which no test case should cause.
extern const char* const kDiagnosticsMarker;
// nats-server with JetStream on 127.0.0.1, its store in store_dir (which
// must outlive it). The port is picked on the first start and kept, so a
// test can stop the server and start it again where clients expect it.
// The destructor stops a running one.
class NatsServerProcess {
 public:
  explicit NatsServerProcess(std::string store_dir);
  ~NatsServerProcess();
  NatsServerProcess(const NatsServerProcess&) = delete;
  NatsServerProcess& operator=(const NatsServerProcess&) = delete;

  // Starts it; true once its port accepts connections, else a test failure
  // (ADD_FAILURE) after 10 s and false.
  bool start();
  // Ends it with SIGTERM (then SIGKILL); returns what wait_exit returned.
  int stop();

  int port() const { return port_; }
  // "nats://127.0.0.1:PORT".
  std::string url() const;
  std::string log_text() const { return child_ ? child_->stderr_text() : ""; }

 private:
  std::string store_dir_;
  int port_ = 0;
  std::optional<ChildProcess> child_;
};

// A port that was free a moment ago on every address (IPv6 and IPv4), picked
// at random below the kernel's range for outgoing connections: another
// test's client socket can then never take it before the server binds it,
// nor hold it when a server is restarted on it. 0 if none was found.
int free_port();

// A blocking TCP connection to 127.0.0.1:port, or an invalid descriptor
// (and a test failure) when it cannot be made within the timeout.
// receive_buffer > 0 sets SO_RCVBUF first, for a peer that reads slowly; a
// source address (e.g. "127.0.0.2") is bound first when given.
UniqueFd connect_loopback(int port, Seconds timeout = Seconds(5), int receive_buffer = 0,
                          const std::string& source = "");

// A socket listening on 127.0.0.1 at a port the system picked, for tests
// that play the server themselves. Records a test failure if it cannot
// listen.
class LoopbackListener {
 public:
  LoopbackListener();
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // The next connection, or an invalid descriptor if none came in time.
  UniqueFd accept(Seconds timeout = Seconds(10));

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// data as one frame, built by hand: four length digits (data and newline),
// data, "\n".
std::string frame(const std::string& data);

// A blocking TCP connection to 127.0.0.1:port, with frames built and parsed
// by hand. Not thread-safe; one thread per Connection.
class Connection {
 public:
  // Fails the test (ADD_FAILURE) and leaves connected() false when the
  // connection cannot be made within the timeout.
  explicit Connection(int port, Seconds timeout = Seconds(5));
  // The same from a given local address (for example "127.0.0.2", which
  // the server sees as another host).
  Connection(int port, const std::string& source, Seconds timeout = Seconds(5));
  // Takes over an already connected stream socket (e.g. one end of a
  // socketpair) and closes it when destroyed.
  struct Adopt {
    int fd;
  };
  explicit Connection(Adopt adopt) : fd_(adopt.fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // text framed as four length digits, text, "\n"; false if the write failed.
  bool send_frame(const std::string& text);
  // Exactly these bytes.
  bool send_raw(const std::string& bytes);

  // The data of the next frame (without its newline), or nullopt if no whole
  // frame arrived within the timeout or the peer closed first.
  std::optional<std::string> receive(Seconds timeout = Seconds(5));
  // Exactly n raw bytes, or nullopt (bytes already read stay buffered).
  std::optional<std::string> receive_bytes(std::size_t n, Seconds timeout = Seconds(5));

  // True once the peer has closed the connection (end of stream or reset)
  // within the timeout. Data that arrives meanwhile stays buffered.
  bool peer_closed(Seconds timeout = Seconds(5));

  // Sends line as a frame and returns the reply frame (or nullopt).
  std::optional<std::string> request(const std::string& line, Seconds timeout = Seconds(5));

  // Sends "LOGIN|<mode>|<user>/<password>" and returns the reply.
  std::optional<std::string> login(const std::string& mode, const std::string& user,
                                   const std::string& password);

  // Closes the connection now.
  void close();

 private:
  // Reads what is there into buffer_ until the deadline; false on end of
  // stream or error (then closed_ is set) or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace TestSupport
