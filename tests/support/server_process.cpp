/*
 * Starts the server on a free port, waits until it is ready, and gives tests views of its state
 * and its log. Memory and thread counts come from /proc, so they need a live process. The log
 * helpers first send a message the server rejects and wait for the resulting error line, so what
 * was logged before it is complete; they then sort those lines into start notes, audit lines and
 * other diagnostics. Reloading swaps the credentials file and waits for the line that reports the
 * outcome.
 */
#include "server_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "network.h"

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ServerProcess::ServerProcess(ServerOptions options) {
  if (!options.credentials_file.empty()) {
    credentials_ = options.credentials_file;
  } else {
    credentials_ = write_credentials(dir_, options.accounts);
    if (::chmod(credentials_.c_str(), options.credentials_mode) != 0) ADD_FAILURE() << "chmod failed";
  }
  // The port may be taken between free_port and the server's bind; then the
  // server exits and another port is tried.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    port_ = free_port();
    ChildOptions child;
    if (!options.prefix.empty()) {
      // env finds the prefix program on PATH and execs it in place, so the
      // pid stays the server's.
      child.path = "/usr/bin/env";
      child.argv.push_back("env");
      child.argv.insert(child.argv.end(), options.prefix.begin(), options.prefix.end());
    }
    child.argv.push_back(binary_path("server"));
    child.argv.push_back(std::to_string(port_));
    child.env = options.env;
    // Added last, so it wins over an ORDERBOARD_CREDENTIALS in options.env.
    child.env.emplace_back("ORDERBOARD_CREDENTIALS", credentials_);
    child_.reset();
    child_.emplace(child);
    auto deadline = deadline_after(Seconds(10));
    while (Clock::now() < deadline && child_->running()) {
      // Counted before the probe connects, so that it can serve as the number to return to
      // afterwards.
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
    if (!ready_ && child_->running()) break;  // alive but not listening: give up
  }
  if (!ready_) ADD_FAILURE() << "server did not start; stderr: " << child_->stderr_text();
}

ServerProcess::~ServerProcess() {
  stop();
}

// May be called again, as the destructor does after a test has stopped the server: the child is
// signalled only until it is reaped, and its stored status is returned each time. A server that
// outlasts SIGTERM by 5 s is killed and gives 137.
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
    // The colon keeps a field from matching a longer name. For "VmRSS:   5120 kB", atol starts
    // after the colon, skips the blanks and stops at " kB", giving 5120.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

int ServerProcess::thread_count() const {
  std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

int settled_thread_count(const ServerProcess& server) {
  Connection(server.port()).close();
  // A running process has at least one thread, so -1 matches no count and only a steady one ends
  // the wait: 5 readings 100 ms apart.
  return settle([&] { return server.thread_count(); }, -1, std::chrono::milliseconds(100), 5);
}

// The 11 bytes are the length of "END_OF_CASE", which stderr_before_marker sends; the two must
// change together, and with the server's wording.
const char* const kDiagnosticsMarker =
    "Error communicating with client: invalid message type (11 bytes)\n";

std::string stderr_before_marker(ServerProcess& server) {
  Connection marker(server.port());
  marker.send_frame("END_OF_CASE");
  if (!server.wait_for_stderr(kDiagnosticsMarker)) return "<no marker>";
  const std::string text = server.stderr_text();
  // Cuts at the first marker, so later calls on the same server return the same text;
  // diagnostics_so_far and audit_lines_so_far can therefore both be used on it.
  return text.substr(0, text.find(kDiagnosticsMarker));
}

std::string without_start_notes(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (line.rfind("Warning: open file limit", 0) != 0 &&
        line.rfind("orderboard server ", 0) != 0 && line.rfind("Web sessions kept in ", 0) != 0) {
      kept += line + "\n";
    }
  }
  return kept;
}

// Only the start of the line counts; "void: " further in does not make it an audit line.
bool is_audit_line(const std::string& line) {
  for (const char* kind : {"login accepted: ", "login refused: ", "correction: ", "recall: ", "void: "}) {
    if (line.rfind(kind, 0) == 0) return true;
  }
  return false;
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

std::string reload_credentials(ServerProcess& server, const std::string& content) {
  const std::string path = server.credentials_path();
  // Taken before the signal, so that the report of an earlier reload is not mistaken for this one.
  const std::size_t before = server.stderr_text().size();
  {
    // The block closes the stream, which flushes the content, before the rename puts the finished
    // file in place in one step; the server never finds it half written.
    std::ofstream out(path + ".new", std::ios::trunc);
    out << content;
  }
  if (::chmod((path + ".new").c_str(), 0600) != 0 ||
      std::rename((path + ".new").c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "cannot replace " << path;
    return "";
  }
  server.process().kill(SIGHUP);
  std::string line;
  const bool reported = eventually([&] {
    const std::string added = server.stderr_text().substr(before);
    std::size_t at = added.find("Reloaded ");
    if (at == std::string::npos) at = added.find("Error: reload");
    // The report may arrive in pieces, so it counts only once its newline is there.
    if (at == std::string::npos || added.find('\n', at) == std::string::npos) return false;
    line = added.substr(at, added.find('\n', at) - at);
    return true;
  }, Seconds(20));
  EXPECT_TRUE(reported) << server.stderr_text();
  return line;
}

}  // namespace TestSupport
