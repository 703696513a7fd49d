#pragma once

#include <string>

// Writes line and a newline to standard error in one write, so that lines
// from different connection threads never interleave. Thread-safe. The
// caller escapes any text that came from a peer (Util::escape).
void write_diagnostic(const std::string& line);
