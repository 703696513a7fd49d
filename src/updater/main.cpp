#include <cstring>
#include <exception>
#include <iostream>

#include "client/client_session.h"
#include "updater.h"
#include "util/version.h"

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "updater";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::cout << "Usage: " << program << " <hostname> <port>\n"
              << "Logs in to the order server at <hostname>:<port> as an updater and reads\n"
                 "commands (order_new, item_update, order_update, quit) from standard input.\n"
                 "At a terminal each field is asked for in turn; type help for the commands.\n";
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "orderboard updater " << kOrderboardVersion << "\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "Usage: " << program << " <hostname> <port>\n";
    return 1;
  }
  // A write to a closed connection must fail as an exception, not a signal.
  ClientSide::ignore_sigpipe();
  try {
    return Updater::run_updater(argv[1], argv[2]);
  } catch (const ClientSide::ConnectError& e) {
    // The reason comes first, on a line of its own, as it always has.
    if (!e.diagnostic().empty()) std::cerr << e.diagnostic() << "\n";
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
