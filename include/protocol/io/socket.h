#pragma once

// Both return a new socket that the caller owns and closes, or -2 when the
// address lookup failed and -1 on any other failure, after printing a line
// to standard error where there is something to say. Ports must be decimal.

// A socket listening (backlog 1024) on every local address of that port.
int open_listenfd(const char* port);

// A socket connected to host:port, with TCP_NODELAY set.
int open_clientfd(const char* hostname, const char* port);
