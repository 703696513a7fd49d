#pragma once

#include <memory>
#include <string>
#include <vector>

// Line editing for a person at the terminal of standard input and output,
// through libedit: arrow keys, Ctrl-A/E, Ctrl-R search, Tab completion, and
// a history of the lines given to remember(), kept in a file between runs.
// Single-threaded; one editor per process. The terminal is in libedit's
// mode only inside read(); a signal that ends the process there puts the
// terminal's settings back first.
class LineEditor {
 public:
  enum class Outcome {
    LINE,         // a line was entered
    INTERRUPTED,  // Ctrl-C: the line was dropped
    ENDED,        // Ctrl-D on an empty line, or the terminal is gone
    WATCHED,      // the watched descriptor became readable: the line typed
                  // so far is kept, and the next read starts with it
  };

  // history_file "" keeps no history. An unreadable file starts an empty one.
  explicit LineEditor(std::string history_file);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows prompt and reads one line into line (without its newline). Tab
  // completes the word before the cursor among words (in any letter case
  // when ignore_case); Up and Down browse the history only when
  // with_history, so that fields never recall commands. While it waits for
  // a key it also watches watch_fd (if not -1): once that has something to
  // read, or fails, the read ends with WATCHED, so that the caller hears of
  // it at once rather than after the next Enter.
  Outcome read(const std::string& prompt, const std::vector<std::string>& words, bool ignore_case,
               bool with_history, std::string& line, int watch_fd = -1);

  // Adds line to the history and rewrites the file (mode 0600, through a
  // temporary file and a rename, in a directory made 0700 if missing). A
  // failure is reported once on standard error and otherwise ignored.
  void remember(const std::string& line);

  // libedit's handles and what its callbacks read; opaque.
  struct State;

 private:
  std::unique_ptr<State> state;
};
