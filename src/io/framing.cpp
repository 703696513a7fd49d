#include "io/framing.h"

#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "exceptions.h"
#include "io/robust_io.h"

namespace {

constexpr int kMaxLength = 9999;
constexpr std::size_t kLengthDigits = 4;

// Appends len as four zero-padded decimal digits to the frame being built.
void write_len(int len, std::string& frame) {
  assert(len >= 0);
  if (len > kMaxLength) throw IOException("length exceeds 9999 characters");
  char len_str[kLengthDigits];
  for (std::size_t i = kLengthDigits; i-- > 0; len /= 10) {
    len_str[i] = static_cast<char>('0' + len % 10);
  }
  assert(len == 0);  // all digits fitted
  frame.append(len_str, kLengthDigits);
}

// Exactly four ASCII digits; the field counts as text up to its first NUL.
bool is_four_digits(const char* field) {
  if (std::memchr(field, '\0', kLengthDigits) != nullptr) return false;
  for (std::size_t i = 0; i < kLengthDigits; ++i) {
    if (field[i] < '0' || field[i] > '9') return false;
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes or throws IOException with text; with a deadline
// (not the epoch), its passing throws FrameTimeout "no whole frame in time"
// instead.
void read_exactly(int fd, char* buf, std::size_t n, Clock::time_point deadline, const char* text) {
  const bool timed = deadline != Clock::time_point();
  const ssize_t got = timed ? robust_readn_until(fd, buf, n, deadline) : robust_readn(fd, buf, n);
  if (got == static_cast<ssize_t>(n)) return;
  if (timed && got < 0 && errno == ETIMEDOUT) throw FrameTimeout("no whole frame in time");
  throw IOException(text);
}

int read_len(int fd, Clock::time_point deadline) {
  char field[kLengthDigits];
  read_exactly(fd, field, kLengthDigits, deadline, "could not read length");
  if (!is_four_digits(field)) throw IOException("non-digit characters in length");
  int len = 0;
  for (char digit : field) len = len * 10 + (digit - '0');
  return len;
}

// Names the stage a frame write failed in, from how many bytes went out.
const char* write_failure_text(std::size_t sent, std::size_t data_size) {
  if (sent < kLengthDigits) return "error writing string length to output fd";
  if (sent < kLengthDigits + data_size) return "could not write string data";
  return "could not write newline";
}

}  // namespace

void write_string(const std::string& s, int fd) {
  if (s.size() > kMaxFrameData) throw IOException("length exceeds 9999 characters");
  std::string header;
  write_len(static_cast<int>(s.size() + 1), header);  // the length counts the newline
  // One gathered write for the whole frame, without copying the data: a
  // frame in several small writes meets Nagle's algorithm and the peer's
  // delayed acknowledgement on TCP.
  static const char newline = '\n';
  iovec pieces[3] = {{const_cast<char*>(header.data()), header.size()},
                     {const_cast<char*>(s.data()), s.size()},
                     {const_cast<char*>(&newline), 1}};
  std::size_t sent = 0;
  if (robust_writev(fd, pieces, 3, &sent) < 0) throw IOException(write_failure_text(sent, s.size()));
}

std::string frame_text(const std::string& s) {
  std::string frame;
  frame.reserve(kLengthDigits + s.size() + 1);
  write_len(static_cast<int>(s.size() + 1), frame);
  frame += s;
  frame += '\n';
  return frame;
}

void write_frames(int fd, const std::vector<const std::string*>& frames) {
  std::vector<iovec> pieces;
  pieces.reserve(frames.size());
  for (const std::string* frame : frames) {
    if (!frame->empty()) pieces.push_back({const_cast<char*>(frame->data()), frame->size()});
  }
  std::size_t sent = 0;
  if (robust_writev(fd, pieces.data(), static_cast<int>(pieces.size()), &sent) < 0) {
    throw IOException("could not write frames");
  }
}

namespace {

void read_frame(int fd, std::string& s, Clock::time_point deadline) {
  int len = read_len(fd, deadline);
  if (len <= 0) throw IOException("invalid length value");

  s.resize(static_cast<std::size_t>(len));
  read_exactly(fd, &s[0], s.size(), deadline, "error reading message data from fd");
  if (s.back() != '\n') throw IOException("encoded string missing terminating newline");
  s.pop_back();
}

}  // namespace

void read_string(int fd, std::string& s) {
  read_frame(fd, s, Clock::time_point());
}

void read_string(int fd, std::string& s, Clock::time_point deadline) {
  // The epoch stands for "no deadline" inside; a real one is never that.
  read_frame(fd, s, std::max(deadline, Clock::time_point() + Clock::duration(1)));
}
