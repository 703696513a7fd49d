#pragma once

// The real server for tests (ServerProcess), and readers of what it writes
// on standard error: its diagnostics and audit lines up to a marker.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "processes.h"
#include "waiting.h"

namespace TestSupport {

struct ServerOptions {
  // Accounts of the credential file; every hash is hash_password's default.
  std::vector<std::pair<std::string, std::string>> accounts = {{"alice", "secret"}};
  std::vector<std::pair<std::string, std::string>> env;  // extra environment
  std::vector<std::string> prefix;  // run the server under this, e.g. {"prlimit", "--nofile=64"}
  mode_t credentials_mode = 0600;   // of the credential file
  // An existing credential file to use instead (accounts and
  // credentials_mode are then left alone): a restart on the same accounts.
  std::string credentials_file;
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
// VERSION listening on ...", the line about the kept web sessions and the
// note about a low descriptor limit, which depends on the machine) and
// without the audit lines.
std::string diagnostics_so_far(ServerProcess& server);
// True for an audit line: of a login ("login accepted: ...", "login
// refused: ...") or of an amendment ("correction: ...", "recall: ...",
// "void: ...").
bool is_audit_line(const std::string& line);
// The audit lines written so far (up to a marker, as above), in order.
std::vector<std::string> audit_lines_so_far(ServerProcess& server);
// A server's standard error text without the start-up notes.
std::string without_start_notes(const std::string& err);
// Replaces the server's credential file by content (a rename, as the
// accounts program does), sends SIGHUP and waits (at most 20 s) for the
// reload's line ("Reloaded ..." or "Error: reload ..."); returns it, or ""
// and fails the test when none comes.
std::string reload_credentials(ServerProcess& server, const std::string& content);
// The marker line itself, which no test case should cause.
extern const char* const kDiagnosticsMarker;

}  // namespace TestSupport
