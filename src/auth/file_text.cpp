#include "file_text.h"

#include "io/robust_io.h"

namespace Auth {

bool read_whole(int fd, std::string& text) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = robust_readn(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer) return true;
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace Auth
