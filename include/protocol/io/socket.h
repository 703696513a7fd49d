#pragma once

#include <string>

// Both return a new socket (close-on-exec) that the caller owns and closes,
// or -2 when the address lookup failed and -1 on any other failure. They
// print nothing: where there is something to say (a failed lookup, a
// failed close, why no address could be bound), it is put into *diagnostic
// when that is given, as one line without a newline, for the program to
// print. A refused connection has no diagnostic. Ports must be decimal.
// Thread-safe.

// A socket listening (backlog 1024) on every local address of that port.
// Diagnostics: "getaddrinfo failed (port PORT): REASON", "cannot listen on
// port PORT: REASON" (e.g. "Address already in use", "Permission denied").
int open_listenfd(const char* port, std::string* diagnostic = nullptr);

// A socket connected to host:port, with TCP_NODELAY set. Diagnostics:
// "getaddrinfo failed (HOST:PORT): REASON", "open_clientfd: close failed:
// REASON".
int open_clientfd(const char* hostname, const char* port, std::string* diagnostic = nullptr);
