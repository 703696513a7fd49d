#pragma once

#include <string>

// Telling the service manager how the server is doing, for a systemd unit
// of Type=notify: through libsystemd's sd_notify, to the socket that
// NOTIFY_SOCKET names. Without that variable (not started by systemd) each
// call does nothing. Each returns "" when the message went out or there was
// none to send, else why it could not be sent (the program prints it).
// Thread-safe.
namespace ServiceManager {

// "READY=1": the server listens on every port it was given and serves.
std::string notify_ready();

// "STOPPING=1": a stop has begun (connections are being closed).
std::string notify_stopping();

}  // namespace ServiceManager
