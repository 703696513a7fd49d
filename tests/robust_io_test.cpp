#include "io/robust_io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "io/unique_fd.h"
#include "network.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> signals_seen{0};

void count_signal(int) {
  signals_seen.fetch_add(1);
}

// A pipe, and SIGUSR1 installed without SA_RESTART so that a blocked read
// or write returns early (EINTR or a short count) when the signal comes.
class RobustIoTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    out.reset(fds[0]);
    in.reset(fds[1]);
    signals_seen = 0;
  }

  // Signals the thread a few times while it is expected to be blocked.
  static void interrupt(std::thread& thread) {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(10ms);
      pthread_kill(thread.native_handle(), SIGUSR1);
    }
  }

  UniqueFd out;  // read end
  UniqueFd in;   // write end
};

TEST_F(RobustIoTest, ReadCollectsPiecesUntilCountIsReached) {
  std::thread sender([this] {
    for (const char* piece : {"abc", "defg", "hij"}) {
      ASSERT_EQ(write(in.get(), piece, std::char_traits<char>::length(piece)),
                static_cast<ssize_t>(std::char_traits<char>::length(piece)));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string got(10, '\0');
  EXPECT_EQ(robust_readn(out.get(), &got[0], got.size()), 10);
  sender.join();
  EXPECT_EQ(got, "abcdefghij");
}

TEST_F(RobustIoTest, ReadReturnsFewerOnlyWhenStreamEnds) {
  ASSERT_EQ(write(in.get(), "abc", 3), 3);
  in.reset();
  char buf[10];
  EXPECT_EQ(robust_readn(out.get(), buf, sizeof buf), 3);
  EXPECT_EQ(robust_readn(out.get(), buf, sizeof buf), 0);
}

TEST_F(RobustIoTest, ReadCarriesOnAfterInterruptingSignal) {
  std::string got(5, '\0');
  ssize_t result = -2;
  std::thread reader([&] { result = robust_readn(out.get(), &got[0], got.size()); });
  interrupt(reader);
  ASSERT_EQ(write(in.get(), "hello", 5), 5);
  reader.join();
  EXPECT_GT(signals_seen.load(), 0);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(got, "hello");
}

TEST_F(RobustIoTest, LongWriteCompletesDespiteSignalsAndAFullPipe) {
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ssize_t result = -2;
  std::thread writer([&] { result = robust_writen(in.get(), data.data(), data.size()); });
  interrupt(writer);  // the pipe is full long before the data is written
  std::string got(data.size(), '\0');
  EXPECT_EQ(robust_readn(out.get(), &got[0], got.size()), static_cast<ssize_t>(got.size()));
  writer.join();
  EXPECT_GT(signals_seen.load(), 0);
  EXPECT_EQ(result, static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(got == data);
}

TEST_F(RobustIoTest, ErrorsReturnMinusOneWithErrno) {
  char buf[4];
  EXPECT_EQ(robust_readn(in.get(), buf, sizeof buf), -1);  // write end cannot be read
  EXPECT_EQ(errno, EBADF);

  out.reset();
  std::size_t written = 99;
  EXPECT_EQ(robust_writen(in.get(), "abcd", 4, &written), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(written, 0u);
}

TEST_F(RobustIoTest, ZeroBytesAskForNothing) {
  EXPECT_EQ(robust_readn(out.get(), nullptr, 0), 0);
  EXPECT_EQ(robust_writen(in.get(), nullptr, 0), 0);
}

// A peer that reads a little now and then must not stretch a send timeout
// without end: the timeout bounds the whole transfer, not each piece.
TEST(RobustWriten, SendTimeoutBoundsTheWholeTransferToATricklingReader) {
  // TCP bounds one write call by the timeout (a Unix socket restarts it per
  // buffer it waits for), so the test runs over loopback TCP.
  TestSupport::LoopbackListener listener;
  UniqueFd reader(socket(AF_INET, SOCK_STREAM, 0));
  int small = 4096;
  setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listener.port()));
  ASSERT_EQ(connect(reader.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd writer = listener.accept();
  ASSERT_TRUE(writer.valid());
  setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  timeval one_second{1, 0};
  ASSERT_EQ(setsockopt(writer.get(), SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof one_second), 0);

  // Reads 512 bytes every 100 ms (about 5 KB/s) until the writer closes or
  // 30 s pass; it would take in all 64 KB after about 13 s.
  std::thread trickle([&reader] {
    char chunk[512];
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (read(reader.get(), chunk, sizeof chunk) <= 0) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string data(64 * 1024, 'x');
  const ssize_t result = robust_writen(writer.get(), data.data(), data.size());
  const int error = errno;
  timeval after{};
  socklen_t size = sizeof after;
  getsockopt(writer.get(), SOL_SOCKET, SO_SNDTIMEO, &after, &size);
  shutdown(writer.get(), SHUT_WR);
  trickle.join();

  EXPECT_EQ(result, -1);
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  EXPECT_EQ(after.tv_sec, 1);  // the socket's own timeout is put back
  EXPECT_EQ(after.tv_usec, 0);
}

}  // namespace
