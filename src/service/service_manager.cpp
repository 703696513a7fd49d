#include "service/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstring>

namespace ServiceManager {
namespace {

std::string notify(const char* state) {
  // 0: NOTIFY_SOCKET stays set, for the next message.
  const int rc = sd_notify(0, state);
  if (rc >= 0) return "";
  return std::string("cannot tell the service manager ") + state + ": " + std::strerror(-rc);
}

}  // namespace

std::string notify_ready() {
  return notify("READY=1");
}

std::string notify_stopping() {
  return notify("STOPPING=1");
}

}  // namespace ServiceManager
