#pragma once

#include <optional>
#include <string>

#include "io/unique_fd.h"
#include "files.h"
#include "waiting.h"

namespace TestSupport {

// The service manager's side of sd_notify, for tests of a server started
// as a unit of Type=notify would be: a unix datagram socket bound in a
// temporary folder, whose path goes into NOTIFY_SOCKET. Records a test
// failure if it cannot be made. Not thread-safe.
class NotifySocket {
 public:
  NotifySocket();
  const std::string& path() const { return path_; }

  // The next message ("READY=1", ...), or nullopt when none came within the
  // timeout.
  std::optional<std::string> receive(Seconds timeout = Seconds(10));

 private:
  TempDir dir_;
  std::string path_;
  UniqueFd fd_;
};

}  // namespace TestSupport
