#include <ctime>
#include <iostream>

#include "display/event_text.h"
#include "exceptions.h"
#include "face.h"

namespace {

class LogFace : public Face {
 public:
  explicit LogFace(bool json_) : json(json_) {}

  void connected(const LinkStatus& status) override {
    if (json) {
      write_line(Display::connected_json(now_text(), status.server, status.station));
    } else {
      emit("connected to " + status.server +
           (status.station.empty() ? "" : " (station " + status.station + ")"));
    }
  }

  void changed(const Display::Change& change, const Display::Board& board) override {
    std::time_t now = std::time(nullptr);
    if (json) {
      write_line(Display::change_json(change, board, Display::rfc3339_local(now)));
    } else {
      write_text(now, Display::change_text(change, board));
    }
  }

  void lost(const LinkStatus& status, bool reconnecting) override {
    if (json) {
      write_line(Display::lost_json(now_text(), status.dead, status.reason, reconnecting));
    } else {
      emit(std::string(status.dead ? "connection dead" : "connection lost") +
           (reconnecting ? "; reconnecting" : ""));
    }
  }

  void attempt_failed(const LinkStatus& status) override {
    if (json) {
      write_line(Display::waiting_json(now_text(), status.reason));
    } else {
      emit("waiting for server: " + status.reason);
    }
  }

  void refresh(const LinkStatus&, const Display::Board&) override {}

 private:
  // A connection event: text after the time, or a JSON object after its
  // time field.
  void emit(const std::string& text) { write_text(std::time(nullptr), text); }
  static std::string now_text() { return Display::rfc3339_local(std::time(nullptr)); }

  // A text line after its time, with the date line when it is due.
  void write_text(std::time_t when, const std::string& text) {
    if (text.empty()) return;
    for (const auto& line : dated.lines(when, text)) write_line(line);
  }

  // Nothing to write ("" for a change that prints nothing) is skipped.
  static void write_line(const std::string& line) {
    if (line.empty()) return;
    std::cout << line << '\n' << std::flush;
    // Nobody reads the log any more: going on would only feed the void.
    if (!std::cout) throw Exception("could not write to standard output");
  }

  bool json;
  Display::DatedLines dated;
};

}  // namespace

std::unique_ptr<Face> make_log_face(bool json) {
  return std::make_unique<LogFace>(json);
}
