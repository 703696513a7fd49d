#include "client/line_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace ClientSide {
namespace {

bool ended = false;

// Signals that end the process while a password prompt waits with echo off.
// SIGTSTP is left alone: a stopped prompt keeps echo off until it resumes.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof(kEndingSignals) / sizeof(kEndingSignals[0]);

// Written before the handlers are installed and read by them; the handlers
// use only async-signal-safe calls.
struct termios saved_termios;
struct sigaction saved_actions[kSignalCount];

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
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;
    install_handlers();
    struct termios quiet = saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter key still moves to the next line
    // TCSANOW keeps lines typed ahead (a pasted password is not lost).
    active = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active) restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (!active) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    restore_handlers();
  }

 private:
  static void install_handlers() {
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < kSignalCount; ++i) {
      sigaction(kEndingSignals[i], nullptr, &saved_actions[i]);
      // An ignored signal cannot end the process; leave it ignored.
      if (saved_actions[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
    }
  }
  static void restore_handlers() {
    for (int i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &saved_actions[i], nullptr);
  }

  bool active = false;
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
