#pragma once

#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// A port below the kernel's first unprivileged one, and the command prefix
// that runs a program without the right to bind it: nothing for an
// ordinary user, setpriv dropping every capability for root. nullopt when
// this machine lets anyone bind every port.
struct PrivilegedPort {
  int port = 0;
  std::vector<std::string> prefix;  // run the program under this
};
std::optional<PrivilegedPort> privileged_port_without_rights();

}  // namespace TestSupport
