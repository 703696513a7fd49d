#include "line_editor.h"

#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iostream>

#include "client/line_input.h"
#include "updater/terminal_input.h"

namespace {

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t resumed = 0;

// The editor's terminal settings, taken at the first key of each line,
// when libedit has just put them on the terminal.
struct termios editing_settings;
bool have_editing_settings = false;

void note_signal(int sig) {
  if (sig == SIGINT) interrupted = 1;
  if (sig == SIGCONT) resumed = 1;
}

// While it lives, Ctrl-C (SIGINT) only sets `interrupted` and a resume
// after Ctrl-Z (SIGCONT) `resumed`; both are blocked except while read_key
// waits for a key, so that one which comes while libedit works on earlier
// keys is not lost: it ends the next wait.
class EditingSignals {
 public:
  EditingSignals() {
    interrupted = 0;
    resumed = 0;
    have_editing_settings = false;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigset_t block;
    sigemptyset(&block);
    for (int i = 0; i < kCount; ++i) {
      sigaction(kSignals[i], &action, &saved_actions[i]);
      sigaddset(&block, kSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    for (int sig : kSignals) sigdelset(&wait_mask, sig);
  }
  ~EditingSignals() {
    // One that came since the last wait is taken here, by note_signal.
    sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_actions[i], nullptr);
  }
  EditingSignals(const EditingSignals&) = delete;
  EditingSignals& operator=(const EditingSignals&) = delete;

  // The signal mask while waiting for a key: both let through.
  static sigset_t wait_mask;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGCONT};
  static constexpr int kCount = 2;
  struct sigaction saved_actions[kCount] {};
};

sigset_t EditingSignals::wait_mask;

// What read_key needs of the editor's state (defined below, with it).
bool put_back_kept_line(EditLine* editor);
int watched_fd(EditLine* editor);
void keep_line_for_watch(EditLine* editor);

// libedit's key reader: one character of the locale from standard input,
// waiting with SIGINT and SIGCONT let through. Ctrl-C ends the read
// whenever it comes. After a stop and resume, the shell may have put its
// own settings on the terminal: the editor's are put back and the line
// drawn again. A line kept from a read that the watched descriptor ended
// is put back first. Returns 1 with the character, 0 at the end of input,
// -1 with errno EINTR after Ctrl-C or once the watched descriptor is
// ready, or errno set by a failed read.
int read_key(EditLine* editor, wchar_t* key) {
  if (!have_editing_settings) {
    have_editing_settings = tcgetattr(STDIN_FILENO, &editing_settings) == 0;
  }
  if (put_back_kept_line(editor)) {
    // A refresh draws the prompt and line from the start of the row.
    std::fputs("\r", stdout);
    el_set(editor, EL_REFRESH);
  }
  const int watch_fd = watched_fd(editor);
  std::mbstate_t shift{};
  for (;;) {
    if (interrupted) {
      errno = EINTR;
      return -1;
    }
    if (resumed) {
      resumed = 0;
      if (have_editing_settings) tcsetattr(STDIN_FILENO, TCSADRAIN, &editing_settings);
      el_set(editor, EL_REFRESH);
    }
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {watch_fd, POLLIN, 0}};
    if (ppoll(ready, watch_fd >= 0 ? 2 : 1, nullptr, &EditingSignals::wait_mask) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Keys first: what was typed before the news stays in the line.
    if (ready[0].revents == 0 && watch_fd >= 0 && ready[1].revents != 0) {
      keep_line_for_watch(editor);
      errno = EINTR;
      return -1;
    }
    char byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    std::size_t used = std::mbrtowc(key, &byte, 1, &shift);
    if (used == static_cast<std::size_t>(-2)) continue;  // more bytes to come
    if (used == static_cast<std::size_t>(-1)) {
      shift = std::mbstate_t{};  // not a character: dropped, as libedit does
      continue;
    }
    if (used == 0) *key = L'\0';
    return 1;
  }
}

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
  int watch_fd = -1;
  bool watch_ready = false;
  // The line typed when a read ended with WATCHED, put back at the next.
  std::string kept;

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

bool put_back_kept_line(EditLine* editor) {
  LineEditor::State& state = state_of(editor);
  if (state.kept.empty()) return false;
  el_insertstr(editor, state.kept.c_str());
  state.kept.clear();
  return true;
}

int watched_fd(EditLine* editor) {
  return state_of(editor).watch_fd;
}

void keep_line_for_watch(EditLine* editor) {
  LineEditor::State& state = state_of(editor);
  const LineInfo* info = el_line(editor);
  state.kept.assign(info->buffer, static_cast<std::size_t>(info->lastchar - info->buffer));
  state.watch_ready = true;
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
  el_set(state->editor, EL_GETCFN, read_key);
  // The wide form keeps these texts as they are; the narrow one copies them
  // and never frees the copies.
  el_wset(state->editor, EL_ADDFN, L"orderboard-complete", L"complete the word", complete_line);
  el_set(state->editor, EL_BIND, "^I", "orderboard-complete", nullptr);
  el_set(state->editor, EL_BIND, "^R", "em-inc-search-prev", nullptr);
  // Ctrl-C while a line is edited must not make the terminal throw away
  // output it has not shown yet, which may already be the next prompt; the
  // keys typed ahead are thrown away here instead (read()).
  el_set(state->editor, EL_SETTY, "-d", "+noflsh", nullptr);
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
                                     bool with_history, std::string& line, int watch_fd) {
  state->prompt = prompt;
  state->words = &words;
  state->ignore_case = ignore_case;
  state->watch_fd = watch_fd;
  state->watch_ready = false;
  el_set(state->editor, EL_HIST, history, with_history ? state->commands : state->nothing);
  el_resize(state->editor);  // the window may have changed since the last line
  std::cout.flush();
  int count = 0;
  const char* got = nullptr;
  {
    ClientSide::TerminalSettingsGuard restore_on_signal(false);
    EditingSignals catch_signals;
    got = el_gets(state->editor, &count);
  }
  if (interrupted) {
    // The line is dropped, with the keys that followed it to Ctrl-C.
    tcflush(STDIN_FILENO, TCIFLUSH);
    state->kept.clear();
    return Outcome::INTERRUPTED;
  }
  if (state->watch_ready) return Outcome::WATCHED;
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
