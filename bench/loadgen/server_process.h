#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// One server program run by the soak, so that it can be killed and started
// again on the same ports: its command line and environment are kept, its
// standard output and error appended to a log file. Stopped by its pid
// only. The pid may be read from any thread; the other calls belong to the
// thread that owns the object.
class ServerProcess {
 public:
  // binary is started as `binary args...` with this process's environment
  // plus `environment` (NAME, VALUE pairs, which win).
  ServerProcess(std::string binary, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> environment, std::string log_path);
  ~ServerProcess();  // kills a server still running (SIGKILL) and reaps it
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server and waits until every one of ports accepts a TCP
  // connection on 127.0.0.1, at most timeout_seconds. Returns false, with
  // why, when it cannot be started, exits or does not get there in time
  // (then it is killed). Only while no server is running.
  bool start(const std::vector<std::string>& ports, double timeout_seconds, std::string& why);

  // SIGKILL to the pid, then reaps it.
  void kill_hard();

  // SIGTERM to the pid and a wait of at most timeout_seconds for its exit
  // (then SIGKILL). Returns its exit status, or -1 when it had to be killed
  // or had died of a signal (why says so).
  int stop(double timeout_seconds, std::string& why);

  // True while the started server has not exited (reaps it when it has);
  // then why says how it ended.
  bool running(std::string& why);

  // 0 while no server runs.
  long pid() const { return pid_.load(); }

 private:
  void reap_blocking();

  std::string binary_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::string log_path_;
  std::atomic<long> pid_{0};
};

// The exit of a waited-for process in words: "exit status 1", "signal 9".
std::string exit_text(int wait_status);
