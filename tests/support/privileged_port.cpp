#include "privileged_port.h"

#include <unistd.h>

#include <fstream>

namespace TestSupport {

std::optional<PrivilegedPort> privileged_port_without_rights() {
  std::ifstream sysctl("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int first_free = 1024;  // the kernel's default where the file is missing
  if (sysctl) sysctl >> first_free;
  if (first_free <= 1) return std::nullopt;
  PrivilegedPort result;
  // The highest such port: the least likely to be served on this machine,
  // though a refused bind is refused before the port is even looked at.
  result.port = first_free - 1;
  if (::geteuid() == 0) {
    result.prefix = {"/usr/bin/setpriv", "--inh-caps=-all", "--ambient-caps=-all",
                     "--bounding-set=-all", "--"};
  }
  return result;
}

}  // namespace TestSupport
