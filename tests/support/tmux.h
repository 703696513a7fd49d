#pragma once

// A real terminal for tests of full-screen programs: a detached tmux
// session of a fixed size on a private socket, whose screen the test reads
// with capture-pane. One thread; every wait is bounded.

#include <sys/types.h>

#include <string>
#include <vector>

#include "files.h"
#include "waiting.h"

namespace TestSupport {

class TmuxSession {
 public:
  TmuxSession() = default;
  // Ends the tmux server, and with it the command, if one was started.
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Whether tmux is installed (tests skip otherwise).
  static bool available();

  // Runs the shell command in the window "board" of width x height; the
  // window stays when it ends, so that its last screen can be read.
  void start(const std::string& command, int width = 100, int height = 30);
  // Ends the tmux server and whatever still runs in it; start may follow.
  void stop();
  // tmux with args on the private socket (expects status 0); its output.
  std::string run(const std::vector<std::string>& args);

  // The screen as text, or with its escape sequences (colours).
  std::string screen();
  std::string screen_with_colours();
  // True once the screen shows text, within the timeout.
  bool wait_for_screen(const std::string& text, Seconds timeout = Seconds(10));
  // The process id of the shell of the window.
  pid_t shell_pid();
  // The process id of a child of that shell (the command it runs), or -1.
  pid_t command_pid();

 private:
  TempDir dir_;
  int starts_ = 0;
  bool started_ = false;
};

}  // namespace TestSupport
