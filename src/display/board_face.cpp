#include <curses.h>
// A macro of curses that would clash with MessageType::OK.
#undef OK

#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <deque>
#include <iostream>

#include "display/event_text.h"
#include "face.h"
#include "wire/enum_text.h"

using Display::Board;
using Display::BoardItem;
using Display::BoardOrder;
using Display::Clock;

namespace {

// While the board is up, lines written to standard error would land in the
// middle of the screen. When standard error is a terminal it is pointed at
// a pipe instead; the board shows the latest line, and the destructor puts
// standard error back and repeats the last lines there.
class StderrCapture {
 public:
  StderrCapture() {
    if (!isatty(STDERR_FILENO)) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    saved = dup(STDERR_FILENO);
    if (saved < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
      close(fds[0]);
      close(fds[1]);
      if (saved >= 0) close(saved);
      saved = -1;
      return;
    }
    close(fds[1]);
    read_end = fds[0];
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    if (read_end < 0) return;
    drain();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(read_end);
    for (const auto& line : lines) std::cerr << line << "\n";
  }

  int fd() const { return read_end; }

  // Collects what has been written; true when a new line came.
  bool drain() {
    if (read_end < 0) return false;
    bool got_line = false;
    char chunk[4096];
    ssize_t n;
    while ((n = read(read_end, chunk, sizeof chunk)) > 0) {
      partial.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        keep(partial.substr(0, end));
        partial.erase(0, end + 1);
        got_line = true;
      }
    }
    // A write that found the pipe full failed and marked the streams.
    std::cerr.clear();
    clearerr(stderr);
    return got_line;
  }

  const std::string& latest() const { return lines.empty() ? partial : lines.back(); }

 private:
  static constexpr std::size_t kKept = 20;

  void keep(const std::string& line) {
    lines.push_back(line);
    if (lines.size() > kKept) lines.pop_front();
  }

  int saved = -1;
  int read_end = -1;
  std::string partial;
  std::deque<std::string> lines;
};

enum Pair : short {
  PAIR_PROGRESS = 1,
  PAIR_DONE,
  PAIR_WARN,
  PAIR_LATE,
  PAIR_GOOD,
  PAIR_BAD,
  PAIR_WARN_BORDER,
  PAIR_LATE_BORDER,
  PAIR_NOTE
};

// Calls visit(bytes, count, columns) for each character of text in turn,
// until it returns false or the text ends. A byte that does not start a
// valid character is visited alone as "?", one column wide.
template <typename Visit>
void for_each_character(const std::string& text, Visit visit) {
  std::mbstate_t state{};
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    wchar_t wc;
    std::size_t n = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
    const bool valid = n != 0 && n <= static_cast<std::size_t>(end - p);
    if (!valid) {
      state = std::mbstate_t{};
      if (!visit("?", 1, 1)) break;
      ++p;
      continue;
    }
    if (!visit(p, n, std::max(wcwidth(wc), 0))) break;
    p += n;
  }
}

// Display columns of UTF-8 (or, in another locale, single-byte) text
// that has been through printable().
int text_width(const std::string& text) {
  int width = 0;
  for_each_character(text, [&](const char*, std::size_t, int columns) {
    width += columns;
    return true;
  });
  return width;
}

class BoardFace : public Face {
 public:
  BoardFace(const DisplayOptions& options_, SCREEN* screen_, FILE* keyboard_)
      : options(options_), screen(screen_), keyboard(keyboard_) {
    unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    const char* no_color = std::getenv("NO_COLOR");
    colour = has_colors() && !(no_color && *no_color);
    if (colour) set_up_colours();
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
  }
  BoardFace(const BoardFace&) = delete;
  BoardFace& operator=(const BoardFace&) = delete;
  ~BoardFace() override {
    endwin();
    delscreen(screen);
    if (keyboard != stdin) fclose(keyboard);
  }

  std::vector<int> input_fds() const override {
    std::vector<int> fds;
    if (isatty(fileno(keyboard))) fds.push_back(fileno(keyboard));
    if (capture.fd() >= 0) fds.push_back(capture.fd());
    return fds;
  }

  bool handle_input() override {
    if (capture.drain()) {
      notice_at = Clock::now();
      notice_shown = true;
    }
    for (int key; (key = getch()) != ERR;) {
      if (key == 'q' || key == 'Q') return false;
      if (key == 12) clearok(curscr, TRUE);  // Ctrl-L: repaint everything
    }
    return true;
  }

  // The diagnostics so far were about the connection now replaced.
  void connected(const LinkStatus&) override { notice_shown = false; }
  void changed(const Display::Change&, const Board&) override {}
  void lost(const LinkStatus&, bool) override {}

  void refresh(const LinkStatus& status, const Board& board) override {
    Clock::time_point now = Clock::now();
    erase();
    if (LINES < 6 || COLS < 24) {
      put(0, 0, "terminal too small", A_BOLD, COLS);
    } else {
      draw_header(status, now);
      int hidden = draw_cards(board, now);
      draw_footer(board, hidden);
    }
    wnoutrefresh(stdscr);
    doupdate();
  }

 private:
  // The narrowest card shows a title with its age; the widest is about
  // what a glance takes in.
  static constexpr int kMinCardWidth = 28;
  static constexpr int kMaxCardWidth = 60;

  void set_up_colours() {
    start_color();
    use_default_colors();
    // Yellow and red say how long an order has waited; what is being
    // cooked is cyan, so that a started item never looks like a warning.
    init_pair(PAIR_PROGRESS, COLOR_CYAN, -1);
    init_pair(PAIR_DONE, COLOR_GREEN, -1);
    init_pair(PAIR_WARN, COLOR_BLACK, COLOR_YELLOW);
    init_pair(PAIR_LATE, COLOR_WHITE, COLOR_RED);
    init_pair(PAIR_GOOD, COLOR_BLACK, COLOR_GREEN);
    init_pair(PAIR_BAD, COLOR_WHITE, COLOR_RED);
    init_pair(PAIR_WARN_BORDER, COLOR_YELLOW, -1);
    init_pair(PAIR_LATE_BORDER, COLOR_RED, -1);
    // Notes are what the cook must not miss, and no status colour.
    init_pair(PAIR_NOTE, COLOR_MAGENTA, -1);
  }

  // A colour when there are colours, else the attribute that stands in.
  attr_t paint(Pair pair, attr_t plain) const { return colour ? COLOR_PAIR(pair) : plain; }

  attr_t item_attr(ItemStatus status) const {
    switch (status) {
      case ItemStatus::IN_PROGRESS:
        return paint(PAIR_PROGRESS, A_BOLD);
      case ItemStatus::DONE:
        return paint(PAIR_DONE, A_DIM);
      default:
        return A_NORMAL;
    }
  }

  const char* glyph(ItemStatus status) const {
    switch (status) {
      case ItemStatus::IN_PROGRESS:
        return unicode ? "◐" : "[~]";
      case ItemStatus::DONE:
        return unicode ? "●" : "[x]";
      default:
        return unicode ? "○" : "[ ]";
    }
  }

  // Text safe to put on the screen: control characters (and, outside a
  // UTF-8 locale, every byte above ASCII) become '?'.
  std::string printable(const std::string& text) const {
    std::string out = text;
    for (char& c : out) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f || (!unicode && byte >= 0x80)) c = '?';
    }
    return unicode ? valid_utf8(out) : out;
  }

  // text with each byte that does not start a valid character replaced by
  // '?', so that measuring and cutting see every byte that is drawn.
  static std::string valid_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for_each_character(text, [&](const char* bytes, std::size_t count, int) {
      out.append(bytes, count);
      return true;
    });
    return out;
  }

  // At most width columns of text; a cut is marked at its end.
  std::string fit(const std::string& text, int width) const {
    if (width <= 0) return "";
    if (text_width(text) <= width) return text;
    std::string out;
    int used = 0;
    for_each_character(text, [&](const char* bytes, std::size_t count, int columns) {
      if (used + columns > width - 1) return false;
      out.append(bytes, count);
      used += columns;
      return true;
    });
    return out + (unicode ? "…" : "~");
  }

  // Writes text at (y, x), cut to width columns; returns the columns used.
  int put(int y, int x, const std::string& text, attr_t attr, int width) {
    std::string shown = fit(printable(text), width);
    attron(attr);
    mvaddstr(y, x, shown.c_str());
    attroff(attr);
    return text_width(shown);
  }

  static std::string seconds_ago(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
  }

  // Server, station, connection state, time since the last message and the
  // latest diagnostic, left to right in falling importance; the clock on the
  // right.
  void draw_header(const LinkStatus& status, Clock::time_point now) {
    attron(A_REVERSE);
    mvhline(0, 0, ' ', COLS);
    attroff(A_REVERSE);
    std::string clock = " " + Display::clock_text(std::time(nullptr)) + " ";
    int limit = COLS - static_cast<int>(clock.size());
    int x = put(0, 0, " " + status.server + " ", A_REVERSE | A_BOLD, limit);
    // The one station shown, where the cook looks first.
    if (!status.station.empty()) x += put(0, x, " " + status.station + " ", A_BOLD, limit - x);
    std::string state;
    attr_t state_attr;
    if (status.connected) {
      state = " connected ";
      state_attr = paint(PAIR_GOOD, A_REVERSE | A_BOLD);
    } else if (status.waiting) {
      state = " waiting for server ";
      state_attr = paint(PAIR_BAD, A_NORMAL) | A_BOLD;
    } else {
      state = status.dead ? " NO SIGNAL " : " LOST ";
      state_attr = paint(PAIR_BAD, A_NORMAL) | A_BOLD;
    }
    x += put(0, x, state, state_attr, limit - x);
    std::string rest = " last message " + seconds_ago(now - status.last_message) + " ago";
    if (status.waiting) {
      rest = status.reason.empty() ? "" : " " + status.reason;
    } else if (!status.connected) {
      rest = " reconnecting," + rest;
      if (!status.reason.empty()) rest += " (" + status.reason + ")";
    }
    if (notice_shown && !capture.latest().empty() && now - notice_at < std::chrono::seconds(60)) {
      rest += "  " + capture.latest();
    }
    put(0, x, rest, A_REVERSE, limit - x);
    put(0, limit, clock, A_REVERSE | A_BOLD, static_cast<int>(clock.size()));
  }

  static std::string age_text(Clock::duration age) {
    long seconds = std::max(
        0L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(age).count()));
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld", seconds / 60, seconds % 60);
    return text;
  }

  // "07:00", or "~07:00" for an age the feed could not tell: the order is
  // at least that old (it was there when the display first saw it).
  static std::string age_label_text(const BoardOrder& order, Clock::duration age) {
    return (order.age_known ? "" : "~") + age_text(age);
  }

  enum class Lateness { ON_TIME, WARN, LATE };

  // A READY order is no longer the kitchen's to hurry.
  Lateness lateness(const BoardOrder& order, Clock::duration age) const {
    if (order.status == OrderStatus::DONE) return Lateness::ON_TIME;
    if (age >= std::chrono::minutes(options.late_minutes)) return Lateness::LATE;
    if (age >= std::chrono::minutes(options.warn_minutes)) return Lateness::WARN;
    return Lateness::ON_TIME;
  }

  attr_t age_attr(Lateness late) const {
    switch (late) {
      case Lateness::LATE:
        return paint(PAIR_LATE, A_REVERSE) | A_BOLD;
      case Lateness::WARN:
        return paint(PAIR_WARN, A_REVERSE);
      default:
        return A_NORMAL;
    }
  }

  // The whole card tells a late order, not only its age.
  attr_t border_attr(const BoardOrder& order, Lateness late) const {
    if (order.status == OrderStatus::DONE) return paint(PAIR_DONE, A_NORMAL) | A_BOLD;
    switch (late) {
      case Lateness::LATE:
        return paint(PAIR_LATE_BORDER, A_NORMAL) | A_BOLD;
      case Lateness::WARN:
        return paint(PAIR_WARN_BORDER, A_NORMAL) | A_BOLD;
      default:
        return A_NORMAL;
    }
  }

  void draw_border(int y, int x, int h, int w, attr_t attr) {
    attron(attr);
    mvaddch(y, x, ACS_ULCORNER);
    mvhline(y, x + 1, ACS_HLINE, w - 2);
    mvaddch(y, x + w - 1, ACS_URCORNER);
    mvvline(y + 1, x, ACS_VLINE, h - 2);
    mvvline(y + 1, x + w - 1, ACS_VLINE, h - 2);
    mvaddch(y + h - 1, x, ACS_LLCORNER);
    mvhline(y + h - 1, x + 1, ACS_HLINE, w - 2);
    mvaddch(y + h - 1, x + w - 1, ACS_LRCORNER);
    attroff(attr);
  }

  // " 2× green tea": what follows an item's glyph.
  std::string item_line(const BoardItem& item) const {
    return printable(" " + std::to_string(item.quantity) + (unicode ? "× " : "x ") +
                     item.description);
  }

  void draw_item(int y, int x, int w, const BoardItem& item) {
    attr_t attr = item_attr(item.status);
    int used = put(y, x, glyph(item.status), attr | A_BOLD, w);
    put(y, x + used, item_line(item), attr, w - used);
  }

  // "· no onions": a note on the row under its item, below the quantity.
  std::string note_line(const std::string& note) const {
    return printable((unicode ? "· " : "- ") + note);
  }
  int note_indent(const BoardItem& item) const { return text_width(glyph(item.status)) + 1; }

  void draw_note(int y, int x, int w, const BoardItem& item, const std::string& note) {
    const int indent = note_indent(item);
    put(y, x + indent, note_line(note), paint(PAIR_NOTE, A_DIM) | A_BOLD, w - indent);
  }

  // The rows an order's items take: one each, and one per note.
  static int item_rows(const BoardOrder& order) {
    int rows = 0;
    for (const auto& item : order.items) rows += 1 + static_cast<int>(item.notes.size());
    return rows;
  }

  // The title: " #1000 IN_PROGRESS ", with "RUSH " before the status and
  // " READY " or " LATE " after it where they apply (words, so that they
  // show without colour).
  void draw_title(int y, int x, int end, const BoardOrder& order, Lateness late) {
    x += put(y, x, " #" + std::to_string(order.order_id) + " ", A_BOLD, end - x);
    if (order.rush) x += put(y, x, "RUSH ", paint(PAIR_LATE, A_REVERSE) | A_BOLD, end - x);
    if (order.status == OrderStatus::DONE) {
      x += put(y, x, to_string(order.status), A_NORMAL, end - x);
      put(y, x, " READY ", paint(PAIR_GOOD, A_REVERSE) | A_BOLD, end - x);
    } else if (late == Lateness::LATE) {
      x += put(y, x, to_string(order.status), A_NORMAL, end - x);
      put(y, x, " LATE ", paint(PAIR_LATE, A_REVERSE) | A_BOLD, end - x);
    } else {
      put(y, x, to_string(order.status) + " ", A_NORMAL, end - x);
    }
  }

  // One card in a box of h rows and w columns at (y, x), each item with
  // its notes under it. It shows at least its first item; items that do not
  // fit are counted on the last row, or in the bottom border when the card
  // has room for one row only.
  void draw_card(int y, int x, int h, int w, const BoardOrder& order, Clock::time_point now) {
    Clock::duration age = now - order.since;
    Lateness late = lateness(order, age);
    attr_t border = border_attr(order, late);
    draw_border(y, x, h, w, border);
    std::string age_label = " " + age_label_text(order, age) + " ";
    int age_x = x + w - 1 - static_cast<int>(age_label.size());
    put(y, age_x, age_label, age_attr(late), static_cast<int>(age_label.size()));
    draw_title(y, x + 1, age_x, order, late);
    int rows = h - 2;
    int count = static_cast<int>(order.items.size());
    // A row is kept for the count of what does not fit.
    int budget = item_rows(order) <= rows ? rows : std::max(1, rows - 1);
    int row = 0;
    int shown = 0;
    for (; shown < count && row < budget; ++shown) {
      const BoardItem& item = order.items[shown];
      draw_item(y + 1 + row++, x + 2, w - 3, item);
      for (std::size_t n = 0; n < item.notes.size() && row < budget; ++n) {
        draw_note(y + 1 + row++, x + 2, w - 3, item, item.notes[n]);
      }
    }
    if (shown == count) return;
    std::string more = "+" + std::to_string(count - shown) + " more items";
    if (row < rows) {
      put(y + 1 + row, x + 2, more, A_DIM, w - 3);
    } else {
      put(y + h - 1, x + 2, " " + more + " ", border, w - 4);
    }
  }

  // The columns a card needs to show an order without a cut: its title
  // with the age, and each item line, inside the border and margins.
  int natural_width(const BoardOrder& order) const {
    // Corners, " #ID ", "RUSH ", the status, " READY " or room for " LATE ",
    // " mm:ss " (or " ~mm:ss ").
    std::size_t title = 2 + std::to_string(order.order_id).size() + 3 +
                        to_string(order.status).size() +
                        (order.status == OrderStatus::DONE ? 7 : 6) + 7 + (order.age_known ? 0 : 1) +
                        (order.rush ? 5 : 0);
    int widest = static_cast<int>(title);
    for (const auto& item : order.items) {
      widest =
          std::max(widest, 3 + text_width(glyph(item.status)) + text_width(item_line(item)) + 1);
      for (const auto& note : item.notes) {
        widest = std::max(widest, 3 + note_indent(item) + text_width(note_line(note)) + 1);
      }
    }
    return widest;
  }

  // The width of every card: the widest that any order needs, between the
  // smallest useful card and kMaxCardWidth, then as many columns of it as
  // the screen holds, sharing the spare columns out. A wider screen thus
  // never makes the cards narrower than a narrow one does.
  int card_columns(const std::vector<const BoardOrder*>& cards) const {
    int needed = kMinCardWidth;
    for (const auto* card : cards) needed = std::max(needed, natural_width(*card));
    needed = std::min(needed, kMaxCardWidth);
    return std::max(1, COLS / needed);
  }

  // Lays the cards out in rows, oldest first; returns how many did not fit.
  int draw_cards(const Board& board, Clock::time_point now) {
    std::vector<const BoardOrder*> cards = board.ready_last();
    int top = 1;
    int bottom = LINES - 3;  // last row for cards
    if (cards.empty()) {
      put(top + (bottom - top) / 2, std::max(0, COLS / 2 - 7), "no open orders", A_DIM, COLS);
      return 0;
    }
    int columns = card_columns(cards);
    int width = COLS / columns;
    std::size_t next = 0;
    for (int y = top; next < cards.size();) {
      int room = bottom - y + 1;
      if (room < 3) break;
      std::size_t row_end = std::min(cards.size(), next + static_cast<std::size_t>(columns));
      int height = 0;
      for (std::size_t i = next; i < row_end; ++i) {
        height = std::max(height, item_rows(*cards[i]) + 2);
      }
      height = std::min(height, room);
      for (std::size_t i = next; i < row_end; ++i) {
        int natural = item_rows(*cards[i]) + 2;
        draw_card(y, static_cast<int>(i - next) * width, std::min(natural, height), width,
                  *cards[i], now);
      }
      next = row_end;
      y += height;
    }
    return static_cast<int>(cards.size() - next);
  }

  // The counts by status, how many cards did not fit and the legend of
  // the glyphs (where there is room); then the all-day count.
  void draw_footer(const Board& board, int hidden) {
    int y = LINES - 2;
    std::string counts = "open " + std::to_string(board.size());
    for (OrderStatus s : {OrderStatus::NEW, OrderStatus::IN_PROGRESS, OrderStatus::DONE}) {
      counts += "   " + to_string(s) + " " + std::to_string(board.count(s));
    }
    std::string more = hidden > 0 ? " +" + std::to_string(hidden) + " more " : "";
    int more_width = static_cast<int>(more.size());
    int counts_width = put(y, 0, counts, A_BOLD, COLS - more_width - 1);
    if (hidden > 0) put(y, COLS - more_width, more, A_REVERSE | A_BOLD, more_width);
    std::string legend = std::string(glyph(ItemStatus::NEW)) + " new  " +
                         glyph(ItemStatus::IN_PROGRESS) + " in progress  " +
                         glyph(ItemStatus::DONE) + " done";
    int legend_width = text_width(legend);
    int legend_x = COLS - more_width - (hidden > 0 ? 2 : 0) - legend_width;
    if (legend_x >= counts_width + 3) put(y, legend_x, legend, A_DIM, legend_width);

    std::string all_day = "all day:";
    for (const auto& [description, quantity] : board.pending_items()) {
      all_day += "  " + std::to_string(quantity) + " " + description;
    }
    if (board.pending_items().empty()) all_day += "  nothing waiting";
    put(LINES - 1, 0, all_day, A_NORMAL, COLS);
  }

  const DisplayOptions& options;
  SCREEN* screen;
  FILE* keyboard;
  StderrCapture capture;
  Clock::time_point notice_at;
  bool notice_shown = false;  // the latest line is news of this connection
  bool unicode = false;
  bool colour = false;
};

// The terminal to read keys from: standard input when it is one, else the
// controlling terminal (a kiosk may get its password through a pipe), else
// standard input anyway, which is then not waited on.
FILE* open_keyboard() {
  if (isatty(STDIN_FILENO)) return stdin;
  FILE* tty = std::fopen("/dev/tty", "re");
  return tty ? tty : stdin;
}

}  // namespace

std::unique_ptr<Face> open_board_face(const DisplayOptions& options) {
  FILE* keyboard = open_keyboard();
  SCREEN* screen = newterm(nullptr, stdout, keyboard);
  if (screen == nullptr) {
    if (keyboard != stdin) std::fclose(keyboard);
    return nullptr;
  }
  // A terminal without cursor addressing (such as "dumb") cannot hold a
  // board; leave it before anything has been drawn.
  char* cup = tigetstr("cup");
  if (cup == nullptr || cup == reinterpret_cast<char*>(-1)) {
    endwin();
    delscreen(screen);
    if (keyboard != stdin) std::fclose(keyboard);
    return nullptr;
  }
  return std::make_unique<BoardFace>(options, screen, keyboard);
}
