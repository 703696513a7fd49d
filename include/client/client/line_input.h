#pragma once

#include <termios.h>

#include <string>

// Line input from standard input for the interactive clients. Single-threaded.
namespace ClientSide {

// One line of standard input, without its newline, exactly as typed. At the
// end of input every further call returns "" and input_ended() turns true.
std::string read_line();
bool input_ended();

// Writes the prompt to standard output, flushes it, then read_line().
std::string prompt_line(const std::string& prompt);

// Like prompt_line, but when standard input is a terminal the line is read
// without echo (a newline is echoed after it). The terminal's echo setting
// is restored on every way out, SIGINT and SIGTERM included.
std::string prompt_secret(const std::string& prompt);

// While it lives, a signal that would end the process (SIGTERM, SIGHUP,
// SIGQUIT, and SIGINT when sigint_too) first puts the settings of the
// terminal on standard input back as they were when the guard was made, then
// takes its former course. Inactive when standard input is not a terminal.
// The destructor puts the former handlers back; restoring the settings on
// the normal way out is the owner's part. One guard at a time; not
// thread-safe.
class TerminalSettingsGuard {
 public:
  explicit TerminalSettingsGuard(bool sigint_too);
  ~TerminalSettingsGuard();
  TerminalSettingsGuard(const TerminalSettingsGuard&) = delete;
  TerminalSettingsGuard& operator=(const TerminalSettingsGuard&) = delete;

  bool active() const { return active_; }
  // The settings at construction; valid while the guard lives.
  const struct termios& saved() const;

 private:
  bool active_ = false;
};

// The whole line as a decimal int: leading white space and a sign are
// accepted, nothing may follow the digits. Throws std::invalid_argument
// "stoi" (no digits), std::out_of_range "stoi" (outside int) or
// std::invalid_argument "trailing characters after integer value".
int parse_int_line(const std::string& line);

}  // namespace ClientSide
