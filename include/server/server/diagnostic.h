#pragma once

#include <string>

#include "exceptions.h"

// The server's log: single lines on standard error. All functions are
// thread-safe; a line goes out in one write, so lines from different
// threads never interleave. The caller escapes any text that came from a
// peer (Util::escape, or describe_failure below).

// At most this many diagnostic lines per second, over all threads.
constexpr int kDiagnosticsPerSecond = 20;

// Writes line unless kDiagnosticsPerSecond lines have been written in the
// current second; the lines held back are counted and reported about once
// a second as one line "N diagnostics suppressed". For anything a peer or
// the network can cause as often as it likes.
void write_diagnostic(const std::string& line);

// Writes line whatever the rate: for lines that only the operator's own
// setup or an authenticated peer can cause.
void write_log_line(const std::string& line);

// Peer text kept after a login (escaped bytes, before the size marker).
constexpr std::size_t kPeerTextLogBytes = 80;

// The text of a failure caused by a peer, fit for the log. Before a login
// has succeeded, text the peer sent is replaced by its size ("invalid
// message type (14 bytes)"): a first frame may be a password typed in the
// wrong place. After it, that text is escaped and cut to kPeerTextLogBytes,
// with "... (N bytes)" when it was longer. Texts without peer bytes are
// escaped whole.
std::string describe_failure(const Exception& failure, bool logged_in);
