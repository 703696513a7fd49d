// fake_printer [PORT]: the tests' FakePrinter as a program of its own, for
// the browser tests and scripts/bench. It writes "listening on
// 127.0.0.1:PORT" once it listens, then reads one command a line on its
// standard input and answers each with one line: off, on, paper-out,
// paper-in, stall, resume ("ok"), tickets (the number of complete tickets
// printed), bytes (the number of bytes printed). It ends at the end of its
// input.
#include <cstdlib>
#include <iostream>
#include <string>

#include "fake_printer.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  TestSupport::FakePrinter printer(port);
  std::cout << "listening on " << printer.address() << std::endl;
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "off") {
      printer.switch_off();
    } else if (command == "on") {
      printer.switch_on();
    } else if (command == "paper-out") {
      printer.set_paper(false);
    } else if (command == "paper-in") {
      printer.set_paper(true);
    } else if (command == "stall") {
      printer.stall(true);
    } else if (command == "resume") {
      printer.stall(false);
    } else if (command == "tickets") {
      std::cout << printer.ticket_count() << std::endl;
      continue;
    } else if (command == "bytes") {
      std::cout << printer.printed().size() << std::endl;
      continue;
    } else {
      std::cout << "unknown command" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
