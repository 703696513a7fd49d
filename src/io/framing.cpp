#include "io/framing.h"

#include <cassert>
#include <cstring>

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

int read_len(int fd) {
  char field[kLengthDigits];
  if (robust_readn(fd, field, kLengthDigits) != static_cast<ssize_t>(kLengthDigits)) {
    throw IOException("could not read length");
  }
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

  // One write for the whole frame: a frame in several small writes meets
  // Nagle's algorithm and the peer's delayed acknowledgement on TCP.
  std::string frame;
  frame.reserve(kLengthDigits + s.size() + 1);
  write_len(static_cast<int>(s.size() + 1), frame);  // the length counts the newline
  frame += s;
  frame += '\n';

  std::size_t sent = 0;
  if (robust_writen(fd, frame.data(), frame.size(), &sent) < 0) {
    throw IOException(write_failure_text(sent, s.size()));
  }
}

void read_string(int fd, std::string& s) {
  int len = read_len(fd);
  if (len <= 0) throw IOException("invalid length value");

  s.resize(static_cast<std::size_t>(len));
  if (robust_readn(fd, &s[0], s.size()) != static_cast<ssize_t>(len)) {
    throw IOException("error reading message data from fd");
  }
  if (s.back() != '\n') throw IOException("encoded string missing terminating newline");
  s.pop_back();
}
