/*
 * Tests the bounded line channel between two threads and pump_mcp_stdout, which reads a pipe, cuts
 * it into lines and sends them through the channel. receive_until gives a line, timed_out or
 * closed. The pump stops at invalid UTF-8, at a line longer than its limit, at end of input, or
 * when a send fails because the receiver is gone. When it stops, it closes the read end of the
 * pipe.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/line_channel.hpp"
#include "mcp/stdout_pump.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using Status = LineReceiver::Status;

// Deadline d from now on the steady clock. The 5 s default only bounds how long a failing
// expectation waits.
auto soon(std::chrono::milliseconds d = 5s) { return std::chrono::steady_clock::now() + d; }

// Lines already queued are still received after the sender is dropped, and only then does closed
// come, at once, well inside the 10 s deadline.
TEST(LineChannel, QueuedLinesComeBeforeTheClosedSenderIsNoticed) {
  auto [sender, receiver] = make_line_channel();
  EXPECT_EQ(receiver.receive_until(soon(20ms)).status, Status::timed_out);
  ASSERT_TRUE(sender.send("a"));
  ASSERT_TRUE(sender.send("b"));
  { LineSender gone = std::move(sender); }
  EXPECT_EQ(receiver.receive_until(soon()).line, "a");
  EXPECT_EQ(receiver.receive_until(soon()).line, "b");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.receive_until(soon(10s)).status, Status::closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The bound of 4 is below the 5 bytes of "12345", yet that first line is accepted into the empty
// queue. The next send then blocks until the receiver takes a line.
TEST(LineChannel, SenderFailsOnceTheReceiverIsGoneAndWaitsWhileTheQueueIsFull) {
  auto [sender, receiver] = make_line_channel(4);
  ASSERT_TRUE(sender.send("12345"));  // one line always fits
  std::thread writer([&s = sender] {
    s.send("x");  // waits: the queue is over its bound
    s.send("y");
  });
  // The pause lets the writer reach its blocked send before any line is taken.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(receiver.receive_until(soon()).line, "12345");
  EXPECT_EQ(receiver.receive_until(soon()).line, "x");
  EXPECT_EQ(receiver.receive_until(soon()).line, "y");
  writer.join();
  { LineReceiver gone = std::move(receiver); }
  // Once the receiver is destroyed, send returns false instead of blocking or queuing.
  EXPECT_FALSE(sender.send("z"));
}

// The fixture writes into fds_[1] while pump_mcp_stdout reads fds_[0] on reader_. SIGPIPE is
// ignored so that writing to a pipe whose read end is closed fails with EPIPE instead of ending
// the test process.
class Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  }
  // Closing the write end first gives the pump end of input, so the join cannot wait on a pump
  // still blocked in a read.
  void TearDown() override {
    close_writer();
    if (reader_.joinable()) reader_.join();
  }
  // max_line defaults to kMcpMaxLineBytes, and the tests pass 32 so that a 40-byte line is
  // overlong.
  void start(LineSender sender, std::size_t max_line = kMcpMaxLineBytes) {
    reader_ = std::thread(pump_mcp_stdout, fds_[0], std::move(sender), max_line);
  }
  // write may accept fewer bytes than asked, so the loop continues until every byte is in the
  // pipe.
  void write_all(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fds_[1], data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
  }
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Collects lines until the channel reports anything else, which must be closed. A timed_out
  // after 5 s fails the expectation and returns what was collected.
  std::vector<std::string> drain(LineReceiver& receiver) {
    std::vector<std::string> lines;
    for (;;) {
      auto r = receiver.receive_until(soon());
      if (r.status != Status::line) {
        EXPECT_EQ(r.status, Status::closed);
        return lines;
      }
      lines.push_back(std::move(r.line));
    }
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
};

// The body runs twice. The second round opens a new pipe because the first round closed its write
// end, and 40 'y' plus a newline exceed the limit of 32.
TEST_F(Pump, StopsAtInvalidUtf8AndAtOverlongLines) {
  for (const std::string& bad : {std::string("\xff\xfe\n"), std::string(40, 'y') + "\n"}) {
    SCOPED_TRACE(bad.size());
    if (fds_[1] < 0) {
      ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    }
    auto [sender, receiver] = make_line_channel();
    start(std::move(sender), 32);
    write_all("ok\n" + bad + "never seen\n");
    // The reader ends without the writer closing: the output is abandoned.
    EXPECT_EQ(drain(receiver), std::vector<std::string>{"ok"});
    // The join happens before the writer is closed, which shows the pump ended on its own.
    reader_.join();
    close_writer();
  }
}

// The pump only notices the dropped receiver when it has a line to send. It then stops and closes
// the read end.
TEST_F(Pump, EndsAtTheNextLineOnceTheReceiverIsGoneAndClosesTheOutput) {
  auto [sender, receiver] = make_line_channel();
  start(std::move(sender));
  { LineReceiver gone = std::move(receiver); }
  write_all("anyone?\n");
  reader_.join();
  // The read end is closed now, so writing fails instead of blocking.
  EXPECT_EQ(::write(fds_[1], "x\n", 2), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace velloran
