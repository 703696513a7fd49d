#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "frame_model.h"
#include "fuzz_checks.h"
#include "io/framing.h"
#include "io/unique_fd.h"

// Input layout: byte 0 holds flags (0x80: a pipe rather than a socketpair;
// 0x40: the writer does not wait for the reader between chunks) and, in its
// low four bits, a count k; the next k bytes give the lengths (byte + 1) of
// the first k chunks; the rest of the stream goes as one last chunk. The
// stream is everything after those k bytes.

namespace FuzzChecks {

namespace {

constexpr unsigned char kPipe = 0x80;
constexpr unsigned char kUnpaced = 0x40;
constexpr unsigned char kCountMask = 0x0f;

struct Layout {
  bool pipe = false;
  bool paced = true;
  std::vector<std::string> chunks;
  std::string stream;
};

Layout parse_layout(const std::string& input) {
  Layout layout;
  if (input.empty()) return layout;
  const auto flags = static_cast<unsigned char>(input[0]);
  layout.pipe = (flags & kPipe) != 0;
  layout.paced = (flags & kUnpaced) == 0;
  const std::size_t cuts = std::min<std::size_t>(flags & kCountMask, input.size() - 1);
  layout.stream = input.substr(1 + cuts);
  std::size_t at = 0;
  for (std::size_t i = 0; i < cuts && at < layout.stream.size(); ++i) {
    const std::size_t length = static_cast<unsigned char>(input[1 + i]) + 1u;
    layout.chunks.push_back(layout.stream.substr(at, length));
    at += layout.chunks.back().size();
  }
  if (at < layout.stream.size()) layout.chunks.push_back(layout.stream.substr(at));
  return layout;
}

// Waits (briefly, boundedly) until the reader has taken every byte written,
// so that its next read ends exactly at a chunk boundary.
void wait_until_drained(int read_fd, const std::atomic<bool>& reader_done) {
  for (int spin = 0; spin < 20000 && !reader_done; ++spin) {
    int queued = 0;
    if (::ioctl(read_fd, FIONREAD, &queued) != 0 || queued == 0) return;
    sched_yield();
  }
}

// Writes the chunk through a non-blocking descriptor; gives up once the
// reader has stopped, so a reader that fails early never leaves it stuck.
bool write_chunk(int fd, const std::string& chunk, const std::atomic<bool>& reader_done) {
  std::size_t sent = 0;
  while (sent < chunk.size()) {
    if (reader_done) return false;
    const ssize_t n = ::write(fd, chunk.data() + sent, chunk.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, 5);
    } else {
      return false;
    }
  }
  return true;
}

void feed(UniqueFd write_fd, int read_fd, const Layout& layout,
          const std::atomic<bool>& reader_done) {
  for (const std::string& chunk : layout.chunks) {
    if (!write_chunk(write_fd.get(), chunk, reader_done)) return;
    if (layout.paced) wait_until_drained(read_fd, reader_done);
  }
}  // closing write_fd ends the stream

bool make_channel(bool pipe, int fds[2]) {
  if (pipe) return ::pipe2(fds, O_CLOEXEC) == 0;
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

std::string read_back(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, &bytes[got], size - got, MSG_DONTWAIT);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Every frame that was read must go out again as exactly its own bytes.
std::string check_write_back(const std::vector<std::string>& frames) {
  int fds[2];
  if (!make_channel(false, fds)) return "";  // no descriptors left: not the code's fault
  UniqueFd out(fds[0]), in(fds[1]);
  for (const std::string& data : frames) {
    try {
      write_string(data, out.get());
    } catch (const IOException& e) {
      return std::string("write_string of a frame just read failed: ") + e.what();
    }
    const std::string expected = frame_bytes(data);
    if (read_back(in.get(), expected.size()) != expected) {
      return "write_string wrote other bytes than the frame of " + std::to_string(data.size()) +
             " data bytes";
    }
  }
  return "";
}

}  // namespace

std::string check_frames(const std::string& input) {
  static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;

  const Layout layout = parse_layout(input);
  const FrameScan expected = scan_frames(layout.stream);

  int fds[2];
  if (!make_channel(layout.pipe, fds)) return "";  // no descriptors left: not the code's fault
  UniqueFd read_fd(fds[0]), write_fd(fds[1]);
  ::fcntl(write_fd.get(), F_SETFL, ::fcntl(write_fd.get(), F_GETFL) | O_NONBLOCK);

  std::atomic<bool> reader_done{false};
  std::thread writer(feed, std::move(write_fd), read_fd.get(), std::cref(layout),
                     std::cref(reader_done));

  std::vector<std::string> frames;
  std::string failure;
  for (;;) {
    std::string data = "stale";
    try {
      read_string(read_fd.get(), data);
    } catch (const IOException& e) {
      failure = e.what();
      break;
    }
    frames.push_back(data);
    if (frames.size() > expected.frames.size()) break;  // already wrong; stop reading
  }
  reader_done = true;
  writer.join();

  if (frames.size() != expected.frames.size()) {
    return "read " + std::to_string(frames.size()) + " frames where the stream holds " +
           std::to_string(expected.frames.size());
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] != expected.frames[i]) return "frame " + std::to_string(i) + " has other data";
  }
  if (failure != expected.failure) {
    return "reading ended with \"" + failure + "\" where \"" + expected.failure + "\" was due";
  }
  return check_write_back(frames);
}

}  // namespace FuzzChecks
