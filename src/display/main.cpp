// display <hostname> <port>: a live board of the open orders, for kitchen
// and counter screens, or a log of every change for scripts.

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "client/client_session.h"
#include "display/options.h"
#include "face.h"
#include "feed.h"
#include "http_feed.h"
#include "nats_feed.h"
#include "util/version.h"

namespace {

// While it lives, standard output goes to standard error if it is not a
// terminal: the prompts then reach the person typing without becoming the
// first line of a log that a script reads.
class PromptsOnStderr {
 public:
  PromptsOnStderr() {
    if (isatty(STDOUT_FILENO)) return;
    std::cout.flush();
    saved = dup(STDOUT_FILENO);
    if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  PromptsOnStderr(const PromptsOnStderr&) = delete;
  PromptsOnStderr& operator=(const PromptsOnStderr&) = delete;
  ~PromptsOnStderr() {
    if (saved < 0) return;
    std::cout.flush();
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }

 private:
  int saved = -1;
};

ClientSide::Credentials ask_credentials() {
  PromptsOnStderr redirect;
  ClientSide::Credentials credentials = ClientSide::prompt_credentials();
  // Typed input ends its line on the screen; piped input does not.
  if (!isatty(STDIN_FILENO)) std::cout << std::endl;
  return credentials;
}

std::unique_ptr<Face> open_face(const DisplayOptions& options) {
  std::unique_ptr<Face> face;
  if (!options.log && !options.json && isatty(STDOUT_FILENO)) face = open_board_face(options);
  if (!face) face = make_log_face(options.json);
  return face;
}

// The board from the NATS bucket: no server login, NATS has its own.
int run_nats_display(const DisplayOptions& options) {
  install_stop_handlers();
  std::unique_ptr<Face> face = open_face(options);
  NatsFeed feed(options, *face);
  return feed.run();
}

// The board from the event stream of the server's web side: no login, the
// stream is open to read. An https URL trusts ORDERBOARD_HTTPS_CA, else the
// system's certificates.
int run_http_display(const DisplayOptions& options) {
  std::unique_ptr<ClientSide::TlsTrust> trust;
  if (options.http->tls) {
    const char* ca_file = std::getenv("ORDERBOARD_HTTPS_CA");
    trust = std::make_unique<ClientSide::TlsTrust>(ca_file ? ca_file : "", "ORDERBOARD_HTTPS_CA");
  }
  install_stop_handlers();
  std::unique_ptr<Face> face = open_face(options);
  HttpFeed feed(options, trust.get(), *face);
  return feed.run();
}

int run_display(const DisplayOptions& options) {
  ClientSide::ignore_sigpipe();
  if (!options.nats_url.empty()) return run_nats_display(options);
  if (options.http) return run_http_display(options);
  // With --once a server that is not there ends the program before anyone
  // types a password; otherwise the feed waits for it.
  UniqueFd session;
  if (options.once) session = connect_display(options);
  ClientSide::Credentials credentials = ask_credentials();
  if (session.valid()) ClientSide::log_in(session.get(), ClientMode::DISPLAY, credentials);
  // Before the board opens, so that ncurses leaves these signals to us.
  install_stop_handlers();
  std::unique_ptr<Face> face = open_face(options);
  Feed feed(options, credentials, *face);
  return session.valid() ? feed.run(std::move(session)) : feed.run();
}

void print_help(const std::string& program) {
  std::cout << display_usage(program) << "\n"
            << "Shows the open orders of the server at <hostname>:<port>, those the server\n"
            << "mirrors into NATS at URL (bucket P_orders; P is orderboard by default), or\n"
            << "those of the event stream of the server's web side at URL.\n"
            << "  --log       one line per event, even on a terminal\n"
            << "  --json      one JSON object per event (implies --log)\n"
            << "  --once      end with status 1 when the server cannot be reached or the\n"
            << "              connection is lost (otherwise it keeps trying every 2 s)\n"
            << "  --warn MIN  age in minutes from which a card is marked (10)\n"
            << "  --late MIN  age in minutes from which a card is late (20, at least --warn)\n"
            << "  --nats URL  the board from the NATS bucket the server keeps, not from the\n"
            << "              server (no login; NATS credentials come from ORDERBOARD_NATS_*)\n"
            << "  --prefix P  the site's prefix: bucket P_orders (orderboard)\n"
            << "  --http URL  the board from the server's web side at URL (http://HOST:PORT or\n"
            << "              https://...; no login; ORDERBOARD_HTTPS_CA names the trusted CA)\n"
            << "  --station NAME  with --nats or --http: each order with that station's items\n"
            << "              only, taken off once they are done\n"
            << "Ages count from the server's creation time with --nats and --http; over TCP,\n"
            << "which carries no times, an age marked ~ is since the display first saw the\n"
            << "order (it is at least that old).\n"
            << "On the board, q quits and Ctrl-L repaints.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::string program = argc > 0 ? argv[0] : "display";
  std::string problem;
  std::optional<DisplayOptions> options = parse_display_options(argc, argv, &problem);
  if (!options) {
    if (!problem.empty()) std::cerr << "Error: " << problem << "\n";
    std::cerr << display_usage(program) << "\n";
    return 1;
  }
  if (options->help) {
    print_help(program);
    return 0;
  }
  if (options->version) {
    std::cout << "orderboard display " << kOrderboardVersion << "\n";
    return 0;
  }
  try {
    return run_display(*options);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
