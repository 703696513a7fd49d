#include "io/framing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "io/unique_fd.h"
#include "waiting.h"

namespace {

// Writes all of bytes with plain write(2); the code under test is not used.
void put_raw(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(put, 0) << "raw write failed";
    done += static_cast<std::size_t>(put);
  }
}

// Everything readable from fd until the end of the stream.
std::string take_all(int fd) {
  std::string out;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, got);
  return out;
}

// Up to n bytes from fd, fewer only if the stream ends first.
std::string take_n(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  for (ssize_t got; done < n && (got = ::read(fd, &out[done], n - done)) > 0;) done += got;
  out.resize(done);
  return out;
}

// The bytes sent to fd's stream that its reading side has not taken yet,
// or -1 when that cannot be told.
int queued_bytes(int fd) {
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// Waits (bounded) until the reading side of fd's stream has taken every
// byte sent to it; returns whether it has.
bool drained(int fd) {
  return TestSupport::eventually([fd] { return queued_bytes(fd) == 0; });
}

// A thread that is joined when it goes out of scope, also when a check
// throws first.
class JoinedThread {
 public:
  template <typename F>
  explicit JoinedThread(F body) : thread_(body) {}
  ~JoinedThread() { join(); }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The text of the IOException that read_string throws on fd, or "" if none.
std::string read_failure(int fd) {
  std::string data;
  try {
    read_string(fd, data);
  } catch (const IOException& e) {
    return e.what();
  }
  return "";
}

// A connected pair of stream sockets: the test writes on one end and reads
// on the other.
class FramingTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer.reset(fds[0]);
    reader.reset(fds[1]);
  }

  // Ends the stream so the reader sees end of file after what was written.
  void end_stream() { ASSERT_EQ(shutdown(writer.get(), SHUT_WR), 0); }

  std::string read_one() {
    std::string data;
    read_string(reader.get(), data);
    return data;
  }

  UniqueFd writer;
  UniqueFd reader;
};

struct EncodeCase {
  std::string name;
  std::string data;
  std::string bytes;
};

TEST_F(FramingTest, WriteSendsLengthDataAndNewline) {
  const std::string longest(kMaxFrameData, 'x');
  const std::vector<EncodeCase> cases = {
      {"empty", "", "0001\n"},
      {"quit", "QUIT|bye", "0009QUIT|bye\n"},
      {"login reply", "OK|successful login", "0020OK|successful login\n"},
      {"longest", longest, "9999" + longest + "\n"},
  };
  for (const auto& c : cases) {
    write_string(c.data, writer.get());
    EXPECT_EQ(take_n(reader.get(), c.bytes.size()), c.bytes) << c.name;
  }
  end_stream();
  EXPECT_EQ(take_all(reader.get()), "") << "bytes beyond the frames";
}

TEST_F(FramingTest, DataRoundTripsUnchanged) {
  const std::vector<std::string> cases = {
      "",
      "QUIT|bye",
      "a\nb",
      "\n",
      std::string("nul\0inside", 10),
      std::string(1, '\0'),
      "|||",
      std::string(kMaxFrameData, '\n'),
  };
  for (const auto& data : cases) {
    write_string(data, writer.get());
    EXPECT_EQ(read_one(), data);
  }
}

TEST_F(FramingTest, ReadAcceptsHandMadeFrames) {
  put_raw(writer.get(), "0003ab\n0004a\nb\n0001\n0002\n\n");
  EXPECT_EQ(read_one(), "ab");
  EXPECT_EQ(read_one(), "a\nb");
  EXPECT_EQ(read_one(), "");
  EXPECT_EQ(read_one(), "\n");
}

TEST_F(FramingTest, TooLongStringIsRefusedBeforeAnythingIsWritten) {
  for (std::size_t size : {kMaxFrameData + 1, std::size_t{100000}}) {
    try {
      write_string(std::string(size, 'y'), writer.get());
      ADD_FAILURE() << size << " bytes were accepted";
    } catch (const IOException& e) {
      EXPECT_STREQ(e.what(), "length exceeds 9999 characters");
    }
  }
  end_stream();
  EXPECT_EQ(take_all(reader.get()), "");
}

struct RefusalCase {
  std::string name;
  std::string bytes;  // all the stream holds, then end of file
  std::string text;
  std::optional<std::string> rest;  // what is left unread, where it matters
};

TEST_F(FramingTest, ReadRefusesBrokenFrames) {
  const std::vector<RefusalCase> cases = {
      {"zero length", "0000\n", "invalid length value", std::nullopt},
      {"letter", "12a4abcd\n", "non-digit characters in length", std::nullopt},
      {"leading space", " 123ab\n", "non-digit characters in length", std::nullopt},
      {"plus sign", "+123ab\n", "non-digit characters in length", std::nullopt},
      {"minus sign", "-123ab\n", "non-digit characters in length", std::nullopt},
      {"nul in length",
       std::string("00\0"
                   "2a\n",
                   6),
       "non-digit characters in length", std::nullopt},
      {"missing newline", "0003abcXYZ", "encoded string missing terminating newline", "XYZ"},
      {"end before anything", "", "could not read length", std::nullopt},
      {"end after two digits", "00", "could not read length", std::nullopt},
      {"end after length", "0005", "error reading message data from fd", std::nullopt},
      {"end inside data", "0005ab", "error reading message data from fd", std::nullopt},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    put_raw(in.get(), c.bytes);
    in.reset();
    EXPECT_EQ(read_failure(out.get()), c.text) << c.name;
    if (c.rest) {
      EXPECT_EQ(take_all(out.get()), *c.rest) << c.name;
    }
  }
}

TEST_F(FramingTest, FrameSplitAtAnyOffsetReadsWhole) {
  const std::string frame = "0009QUIT|bye\n";
  for (std::size_t split = 1; split < frame.size(); ++split) {
    JoinedThread sender([&] {
      put_raw(writer.get(), frame.substr(0, split));
      // The reader must have seen the first part alone.
      EXPECT_TRUE(drained(reader.get())) << "split at " << split;
      put_raw(writer.get(), frame.substr(split));
    });
    EXPECT_EQ(read_one(), "QUIT|bye") << "split at " << split;
    sender.join();
  }
}

TEST_F(FramingTest, FrameFedOneByteAtATimeReadsWhole) {
  const std::string bytes = "0032ITEM_UPDATE|1000|10|IN_PROGRESS\n0001\n";
  JoinedThread sender([&] {
    for (char byte : bytes) {
      put_raw(writer.get(), std::string(1, byte));
      EXPECT_TRUE(drained(reader.get())) << "the reader did not take byte " << byte;
    }
  });
  EXPECT_EQ(read_one(), "ITEM_UPDATE|1000|10|IN_PROGRESS");
  EXPECT_EQ(read_one(), "");
  sender.join();
}

TEST_F(FramingTest, TwoFramesInOneWriteReadAsTwo) {
  put_raw(writer.get(), "0002a\n0009QUIT|bye\n");
  EXPECT_EQ(read_one(), "a");
  EXPECT_EQ(read_one(), "QUIT|bye");
  end_stream();
  EXPECT_EQ(read_failure(reader.get()), "could not read length");
}

// Writes to a peer that has gone: the broken-pipe signal is ignored, as the
// programs do, so the failure must surface as an exception.
class FramingWriteFailureTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

std::string write_failure(const std::string& data, int fd) {
  try {
    write_string(data, fd);
  } catch (const IOException& e) {
    return e.what();
  }
  return "";
}

TEST_F(FramingWriteFailureTest, WriteToClosedPeerThrowsAndProcessSurvives) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd mine(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(write_failure("QUIT|bye", mine.get()), "error writing string length to output fd");
  EXPECT_EQ(write_failure("", mine.get()), "error writing string length to output fd");
}

struct StageCase {
  std::string name;
  int frame_beyond_pipe;  // frame size minus the pipe's capacity
  std::string text;
};

// A pipe of one page takes the first part of the frame; the reader then
// goes away while the writer waits for room, so the write fails exactly
// there and the text must name that stage.
TEST_F(FramingWriteFailureTest, FailureTextNamesHowFarTheFrameGot) {
  const std::vector<StageCase> cases = {
      {"inside the data", 100, "could not write string data"},
      {"only the newline left", 1, "could not write newline"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd out(fds[0]), in(fds[1]);
    int capacity = fcntl(in.get(), F_SETPIPE_SZ, 4096);
    if (capacity < 0 || capacity + c.frame_beyond_pipe > static_cast<int>(kMaxFrameData) + 5) {
      GTEST_SKIP() << "pipe capacity " << capacity << " does not allow this test";
    }
    const std::string data(capacity + c.frame_beyond_pipe - 5, 'd');

    std::string text = "no exception";
    std::thread sender([&] { text = write_failure(data, in.get()); });
    EXPECT_TRUE(TestSupport::eventually([&] { return queued_bytes(out.get()) >= capacity; }))
        << c.name << ": the writer never filled the pipe";
    EXPECT_EQ(queued_bytes(out.get()), capacity) << c.name;
    out.reset();
    sender.join();
    EXPECT_EQ(text, c.text) << c.name;
  }
}

}  // namespace
