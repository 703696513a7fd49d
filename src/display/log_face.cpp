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
      emit("\"event\":\"connected\",\"server\":" + Display::json_string(status.server));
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
      emit(std::string("\"event\":\"") + (status.dead ? "connection_dead" : "connection_lost") +
           "\",\"reason\":" + Display::json_string(status.reason) +
           ",\"reconnecting\":" + (reconnecting ? "true" : "false"));
    } else {
      emit(std::string(status.dead ? "connection dead" : "connection lost") +
           (reconnecting ? "; reconnecting" : ""));
    }
  }

  void refresh(const LinkStatus&, const Display::Board&) override {}

 private:
  // A connection event: text after the time, or the fields of a JSON object
  // after its time field.
  void emit(const std::string& body) {
    std::string now = Display::clock_text(std::time(nullptr));
    write_line(json ? "{\"time\":\"" + now + "\"," + body + "}" : now + " " + body);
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
