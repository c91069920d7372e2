// Event lines on a file descriptor: many pieces, writes cut short by signals, a closed reader.
#include "bridge/output.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void CloseRead() {
    ::close(fds[0]);
    fds[0] = -1;
  }
};

std::string ReadAll(int fd) {
  std::string got;
  char buf[4096];  // small reads: the writer blocks often
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void OnAlarm(int) {}

// Forty pieces of different sizes (some empty), more than one gather write takes.
std::vector<std::string> Pieces() {
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) {
    std::size_t size = i % 7 == 3 ? 0 : static_cast<std::size_t>(1 + i * 37'000 % 300'000);
    pieces.emplace_back(size, static_cast<char>('a' + i % 26));
  }
  return pieces;
}

TEST(FdOutput, ManyPiecesArriveWholeAndInOrderThroughWritesCutShortBySignals) {
  // Blocked in writev on a full pipe, the writer is interrupted every 100 µs; each interruption
  // after some bytes went out returns a short count, which must be resumed exactly where it ended.
  struct sigaction action {};
  action.sa_handler = OnAlarm;  // no SA_RESTART: the write returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, nullptr), 0);  // the reader inherits the block
  Pipe p;
  std::string got;
  std::thread reader([&] { got = ReadAll(p.fds[0]); });
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr), 0);
  itimerval every{{0, 100}, {0, 100}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

  auto pieces = Pieces();
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  std::string want;
  for (int round = 0; round < 3; ++round)
    for (const auto& piece : pieces) want += piece;
  bridge::FdOutput out(p.fds[1]);
  bool ok = true;
  for (int round = 0; round < 3; ++round) ok = out.WriteAll(views) && ok;

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(p.fds[1]);
  p.fds[1] = -1;
  reader.join();
  EXPECT_TRUE(ok);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "bytes out of order or repeated";
}

TEST(FdOutput, AClosedReaderIsAFailure) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.CloseRead();
  bridge::FdOutput out(p.fds[1]);
  EXPECT_FALSE(out.Write({"{}", "\n"}));
}

TEST(MemoryOutput, KeepsThePiecesInOrder) {
  bridge::MemoryOutput out;
  EXPECT_TRUE(out.Write({"{", "", "}", "\n"}));
  EXPECT_TRUE(out.Write({"x\n"}));
  EXPECT_EQ(out.Contents(), "{}\nx\n");
}

}  // namespace
