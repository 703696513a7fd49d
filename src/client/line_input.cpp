#include "client/line_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace ClientSide {
namespace {

bool ended = false;

// Signals that end the process while the terminal is in a state of ours.
// SIGTSTP is left alone: a stopped prompt keeps its state until it resumes.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof(kEndingSignals) / sizeof(kEndingSignals[0]);

// Written before the handlers are installed and read by them; the handlers
// use only async-signal-safe calls.
struct termios saved_termios;
struct sigaction saved_actions[kSignalCount];
bool handled[kSignalCount];

void restore_and_reraise(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
  for (int i = 0; i < kSignalCount; ++i) {
    if (kEndingSignals[i] == sig) sigaction(sig, &saved_actions[i], nullptr);
  }
  // Still blocked inside this handler: delivered to the previous action (by
  // default, the end of the process) as soon as the handler returns.
  raise(sig);
}

// Turns echo off for its lifetime, and puts it back on every way out: when
// destroyed, and from a handler for the signals that would end the process.
class EchoOff {
 public:
  EchoOff() : guard(true) {
    if (!guard.active()) return;
    struct termios quiet = guard.saved();
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter key still moves to the next line
    // TCSANOW keeps lines typed ahead (a pasted password is not lost).
    changed = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &guard.saved());
  }

 private:
  TerminalSettingsGuard guard;
  bool changed = false;
};

}  // namespace

std::string read_line() {
  std::string line;
  if (ended || !std::getline(std::cin, line)) {
    ended = true;
    return "";
  }
  return line;
}

bool input_ended() {
  return ended;
}

std::string prompt_line(const std::string& prompt) {
  std::cout << prompt << std::flush;
  return read_line();
}

std::string prompt_secret(const std::string& prompt) {
  if (!isatty(STDIN_FILENO)) return prompt_line(prompt);
  // Echo goes off before the prompt shows, so nothing typed after it echoes.
  EchoOff echo_off;
  return prompt_line(prompt);
}

TerminalSettingsGuard::TerminalSettingsGuard(bool sigint_too) {
  if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;
  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < kSignalCount; ++i) {
    handled[i] = false;
    if (kEndingSignals[i] == SIGINT && !sigint_too) continue;
    sigaction(kEndingSignals[i], nullptr, &saved_actions[i]);
    // An ignored signal cannot end the process; leave it ignored.
    if (saved_actions[i].sa_handler == SIG_IGN) continue;
    sigaction(kEndingSignals[i], &action, nullptr);
    handled[i] = true;
  }
  active_ = true;
}

TerminalSettingsGuard::~TerminalSettingsGuard() {
  if (!active_) return;
  for (int i = 0; i < kSignalCount; ++i) {
    if (handled[i]) sigaction(kEndingSignals[i], &saved_actions[i], nullptr);
  }
}

const struct termios& TerminalSettingsGuard::saved() const {
  return saved_termios;
}

int parse_int_line(const std::string& line) {
  std::size_t stopped = 0;
  int value = 0;
  // The texts are fixed here rather than left to the library's wording.
  try {
    value = std::stoi(line, &stopped, 10);
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi");
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("stoi");
  }
  if (stopped != line.size())
    throw std::invalid_argument("trailing characters after integer value");
  return value;
}

}  // namespace ClientSide
