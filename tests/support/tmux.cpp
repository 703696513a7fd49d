#include "tmux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "processes.h"

namespace TestSupport {

TmuxSession::~TmuxSession() {
  stop();
}

void TmuxSession::stop() {
  if (!started_) return;
  started_ = false;
  run({"kill-server"});
}

bool TmuxSession::available() {
  return access("/usr/bin/tmux", X_OK) == 0;
}

void TmuxSession::start(const std::string& command, int width, int height) {
  // A socket of its own for each start: a client of the next start could
  // otherwise reach the server that stop() ended while it is still going.
  ++starts_;
  started_ = true;
  run({"new-session", "-d", "-s", "board", "-x", std::to_string(width), "-y",
       std::to_string(height), command, ";", "set-option", "-t", "board", "remain-on-exit", "on"});
}

std::string TmuxSession::run(const std::vector<std::string>& args) {
  ChildOptions child;
  child.argv = {"/usr/bin/tmux", "-S", dir_.file("tmux-" + std::to_string(starts_)), "-f",
                "/dev/null"};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.env = {{"LC_ALL", "C.UTF-8"}};
  ChildProcess process(child);
  EXPECT_EQ(process.wait_exit(), 0) << process.stderr_text();
  return process.stdout_text();
}

std::string TmuxSession::screen() {
  return run({"capture-pane", "-p", "-t", "board"});
}

std::string TmuxSession::screen_with_colours() {
  return run({"capture-pane", "-p", "-e", "-t", "board"});
}

bool TmuxSession::wait_for_screen(const std::string& text, Seconds timeout) {
  return eventually([&] { return screen().find(text) != std::string::npos; }, timeout);
}

pid_t TmuxSession::shell_pid() {
  return std::stoi(run({"display-message", "-p", "-t", "board", "#{pane_pid}"}));
}

pid_t TmuxSession::command_pid() {
  const pid_t shell = shell_pid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, which then
    // fails (ESRCH): getline leaves the text empty where reading through
    // the stream's buffer directly would throw.
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // "pid (name) state ppid ...": the name may hold blanks, not ')'.
    std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(text.substr(after_name + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == shell) return std::stoi(name);
  }
  return -1;
}

}  // namespace TestSupport
