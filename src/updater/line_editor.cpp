#include "line_editor.h"

#include <histedit.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "client/line_input.h"
#include "updater/terminal_input.h"

namespace {

volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) {
  interrupted = 1;
}

// While it lives, Ctrl-C only sets `interrupted`; without SA_RESTART the
// read that libedit waits in fails, and el_gets returns.
class CatchInterrupt {
 public:
  CatchInterrupt() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &saved);
  }
  ~CatchInterrupt() { sigaction(SIGINT, &saved, nullptr); }
  CatchInterrupt(const CatchInterrupt&) = delete;
  CatchInterrupt& operator=(const CatchInterrupt&) = delete;

 private:
  struct sigaction saved {};
};

// Every missing directory of path, each made 0700: the history is private.
bool make_directories(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) break;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Writes the whole history to a new file beside path, then renames it over
// path, so that a reader never finds half a file. False with errno set.
bool write_history(History* entries, const std::string& path) {
  if (!make_directories(path.substr(0, path.rfind('/')))) return false;
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(&temporary[0]);
  if (fd < 0) return false;
  FILE* file = fdopen(fd, "w");
  HistEvent event;
  bool written =
      file != nullptr && fchmod(fd, 0600) == 0 && history(entries, &event, H_SAVE_FP, file) >= 0;
  written = (file != nullptr ? std::fclose(file) : close(fd)) == 0 && written;
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  int saved_errno = errno;
  unlink(temporary.c_str());
  errno = saved_errno;
  return false;
}

}  // namespace

struct LineEditor::State {
  EditLine* editor = nullptr;
  History* commands = nullptr;
  History* nothing = nullptr;  // the fields' history: always empty
  std::string history_file;
  bool warned = false;
  // What the callbacks of the read in progress need.
  std::string prompt;
  const std::vector<std::string>* words = nullptr;
  bool ignore_case = false;

  void save_history();
};

namespace {

LineEditor::State& state_of(EditLine* editor) {
  void* data = nullptr;
  el_get(editor, EL_CLIENTDATA, &data);
  return *static_cast<LineEditor::State*>(data);
}

char* prompt_of(EditLine* editor) {
  return const_cast<char*>(state_of(editor).prompt.c_str());
}

// Tab: completes the line typed so far (commands and status words are
// whole lines) among the words of the read in progress; several candidates
// are listed below the line.
unsigned char complete_line(EditLine* editor, int) {
  LineEditor::State& state = state_of(editor);
  const LineInfo* info = el_line(editor);
  std::string before(info->buffer, info->cursor);
  std::size_t start = before.find_first_not_of(" \t");
  std::string typed = start == std::string::npos ? "" : before.substr(start);
  Updater::Completion completion = Updater::complete(typed, *state.words, state.ignore_case);
  if (completion.text.empty() && completion.choices.empty()) return CC_REFRESH_BEEP;
  // The words are ASCII, so what matched them counts a character per byte.
  el_deletestr(editor, static_cast<int>(typed.size()));
  if (!completion.text.empty()) el_insertstr(editor, completion.text.c_str());
  if (completion.choices.empty()) return CC_REFRESH;
  std::string list = "\n";
  for (const auto& word : completion.choices) list += word + "  ";
  std::cout << list << "\n" << std::flush;
  return CC_REDISPLAY;
}

}  // namespace

LineEditor::LineEditor(std::string history_file) : state(std::make_unique<State>()) {
  state->history_file = std::move(history_file);
  HistEvent event;
  state->commands = history_init();
  history(state->commands, &event, H_SETSIZE, 1000);
  history(state->commands, &event, H_SETUNIQUE, 1);
  if (!state->history_file.empty()) {
    // A missing or unreadable file is an empty history.
    history(state->commands, &event, H_LOAD, state->history_file.c_str());
  }
  state->nothing = history_init();
  history(state->nothing, &event, H_SETSIZE, 1);

  state->editor = el_init("updater", stdin, stdout, stderr);
  el_set(state->editor, EL_CLIENTDATA, state.get());
  el_set(state->editor, EL_EDITOR, "emacs");
  el_set(state->editor, EL_PROMPT, prompt_of);
  // The wide form keeps these texts as they are; the narrow one copies them
  // and never frees the copies.
  el_wset(state->editor, EL_ADDFN, L"orderboard-complete", L"complete the word", complete_line);
  el_set(state->editor, EL_BIND, "^I", "orderboard-complete", nullptr);
  el_set(state->editor, EL_BIND, "^R", "em-inc-search-prev", nullptr);
  // The person's own settings (~/.editrc) come last, so they win.
  el_source(state->editor, nullptr);
}

LineEditor::~LineEditor() {
  el_end(state->editor);
  history_end(state->commands);
  history_end(state->nothing);
}

LineEditor::Outcome LineEditor::read(const std::string& prompt,
                                     const std::vector<std::string>& words, bool ignore_case,
                                     bool with_history, std::string& line) {
  state->prompt = prompt;
  state->words = &words;
  state->ignore_case = ignore_case;
  el_set(state->editor, EL_HIST, history, with_history ? state->commands : state->nothing);
  el_resize(state->editor);  // the window may have changed since the last line
  std::cout.flush();
  int count = 0;
  const char* got = nullptr;
  bool was_interrupted = false;
  {
    ClientSide::TerminalSettingsGuard restore_on_signal(false);
    CatchInterrupt catch_interrupt;
    got = el_gets(state->editor, &count);
    was_interrupted = interrupted != 0;
  }
  if (was_interrupted) return Outcome::INTERRUPTED;
  if (got == nullptr || count <= 0) return Outcome::ENDED;
  line.assign(got, static_cast<std::size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return Outcome::LINE;
}

void LineEditor::remember(const std::string& line) {
  HistEvent event;
  history(state->commands, &event, H_ENTER, line.c_str());
  state->save_history();
}

void LineEditor::State::save_history() {
  if (history_file.empty() || write_history(commands, history_file) || warned) return;
  warned = true;
  std::cerr << "Warning: command history not saved in " << history_file << ": "
            << std::strerror(errno) << "\n";
}
