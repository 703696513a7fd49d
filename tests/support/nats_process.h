#pragma once

// A real nats-server for tests of the NATS mirror.

#include <sys/types.h>

#include <optional>
#include <string>

#include "processes.h"

namespace TestSupport {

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
  // The running server's pid (-1 when none): SIGSTOP and SIGCONT pause it.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // "nats://127.0.0.1:PORT".
  std::string url() const;
  std::string log_text() const { return child_ ? child_->stderr_text() : ""; }

 private:
  std::string store_dir_;
  int port_ = 0;
  std::optional<ChildProcess> child_;
};

}  // namespace TestSupport
