/*
 * Runs a nats-server child process for a test, from finding the binary to ending it. start() first
 * stops an earlier child, then launches one and polls its port until it accepts; port_ is kept
 * from then on, so url() stays the same over a restart. The destructor goes through stop(), which
 * may also be called when nothing runs.
 */
#include "nats_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "network.h"

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

// nats-server on PATH, else where Debian puts it.
std::string nats_server_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/sbin:/usr/bin";
  std::size_t start = 0;
  // Empty entries are skipped by end > start: with PATH unset, dirs begins with ':' and the first
  // candidate tried is /usr/sbin/nats-server.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/nats-server";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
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

bool NatsServerProcess::start() {
  stop();
  // A fresh port may be taken before nats-server binds it; then try another.
  const bool keep_port = port_ != 0;
  // Another port is tried only on a first start whose child exited early; a child still running
  // after 10 s without accepting ends the loop at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!keep_port) port_ = free_port();
    ChildOptions child;
    child.path = nats_server_path();
    child.argv = {"nats-server",         "-js", "-a",      "127.0.0.1", "-p",
                  std::to_string(port_), "-sd", store_dir_};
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
  // A child that ended by itself is still asked for its status, without waiting; -1 when there is
  // no child.
  if (!child_ || !child_->running()) return child_ ? child_->wait_exit(Seconds(0)) : -1;
  child_->kill(SIGTERM);
  int status = child_->wait_exit(Seconds(10));
  if (status < 0) {
    child_->kill(SIGKILL);
    status = child_->wait_exit(Seconds(5));
  }
  return status;
}

}  // namespace TestSupport
