#include <exception>
#include <iostream>

#include "client/client_session.h"
#include "updater.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: " << argv[0] << " <hostname> <port>\n";
    return 1;
  }
  // A write to a closed connection must fail as an exception, not a signal.
  ClientSide::ignore_sigpipe();
  try {
    return Updater::run_updater(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
