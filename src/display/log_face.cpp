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
      emit_json(Display::connected_event(status.server));
    } else {
      emit("connected to " + status.server);
    }
  }

  void changed(const Display::Change& change, const Display::Board& board) override {
    std::string now = Display::clock_text(std::time(nullptr));
    std::string line =
        json ? Display::change_json(change, board, now) : Display::change_text(change, board);
    if (line.empty()) return;
    write_line(json ? line : now + " " + line);
  }

  void lost(const LinkStatus& status, bool reconnecting) override {
    if (json) {
      emit_json(Display::lost_event(status.dead, status.reason, reconnecting));
    } else {
      emit(std::string(status.dead ? "connection dead" : "connection lost") +
           (reconnecting ? "; reconnecting" : ""));
    }
  }

  void refresh(const LinkStatus&, const Display::Board&) override {}

 private:
  // A connection event: text after the time, or a JSON object after its
  // time field.
  static void emit(const std::string& text) {
    write_line(Display::clock_text(std::time(nullptr)) + " " + text);
  }
  static void emit_json(const nlohmann::ordered_json& event) {
    write_line(Display::json_line(Display::clock_text(std::time(nullptr)), event));
  }

  static void write_line(const std::string& line) {
    std::cout << line << '\n' << std::flush;
    // Nobody reads the log any more: going on would only feed the void.
    if (!std::cout) throw Exception("could not write to standard output");
  }

  bool json;
};

}  // namespace

std::unique_ptr<Face> make_log_face(bool json) {
  return std::make_unique<LogFace>(json);
}
