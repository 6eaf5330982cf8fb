#include "core/relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/console.h"
#include "tests/loopback.h"

namespace {

std::int64_t takeDownloadCount() {
  TrafficCounters& counters = trafficCounters();
  std::lock_guard lock(counters.lock);
  return std::exchange(counters.downloadBytes, 0);
}

struct PumpRun {
  std::int64_t counted;
  std::string console;
};

// Runs one download pump from `source` to `destination` to its end.
PumpRun pump(platform::TcpConnection& destination, platform::TcpConnection& source,
             bool printReadErrors) {
  takeDownloadCount();
  ConsoleCapture capture;
  std::latch done(1);
  transferData(destination, source, TrafficDirection::Download, done, printReadErrors);
  EXPECT_TRUE(done.try_wait());
  return {takeDownloadCount(), capture.text()};
}

}  // namespace

TEST(TransferData, EndOfStreamAtOncePassesTheEndOn) {
  LoopbackPair from = makeLoopbackPair(), to = makeLoopbackPair();
  from.near.shutdownWrite();
  PumpRun run = pump(to.far, from.far, true);
  EXPECT_EQ(0, run.counted);
  EXPECT_EQ("", run.console);
  EXPECT_EQ("", readAll(to.near));  // The peer sees end of stream, not a hang.
  EXPECT_GE(relayBufferPool().freeCount(), 1u);
}

TEST(TransferData, RelaysAndCountsEveryByte) {
  LoopbackPair from = makeLoopbackPair(), to = makeLoopbackPair();
  std::string body(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
  std::thread sender([&] {
    from.near.writeAll(body);
    from.near.shutdownWrite();
  });
  std::string received;
  std::thread receiver([&] { received = readAll(to.near); });
  PumpRun run = pump(to.far, from.far, true);
  sender.join();
  receiver.join();
  EXPECT_EQ(static_cast<std::int64_t>(body.size()), run.counted);
  EXPECT_TRUE(received == body);
}

TEST(TransferData, FailedWriteEndsQuietlyAndCountsNothing) {
  LoopbackPair from = makeLoopbackPair(), to = makeLoopbackPair();
  to.far.shutdownWrite();  // Every write to it now fails.
  from.near.writeAll("some bytes");
  PumpRun run = pump(to.far, from.far, true);
  EXPECT_EQ(0, run.counted);
  EXPECT_EQ("", run.console);
}

TEST(TransferData, ReadFailurePrintedOnlyWhenTheProfileAsks) {
  for (bool printReadErrors : {true, false}) {
    LoopbackPair from = makeLoopbackPair(), to = makeLoopbackPair();
    // Closing with unread bytes makes the system reset the connection.
    from.far.writeAll("unread");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    from.near.close();
    PumpRun run = pump(to.far, from.far, printReadErrors);
    EXPECT_EQ(printReadErrors ? "Read error: Connection reset by peer\n" : "", run.console);
  }
}

TEST(RelayBufferPool, KeepsABoundedNumberOfFreeBuffers) {
  RelayBufferPool pool(2);
  std::vector<char*> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool.take());
  taken[0][RelayBufferPool::kBufferSize - 1] = 'x';  // Full length is usable.
  for (char* buffer : taken) pool.give(buffer);
  EXPECT_EQ(2u, pool.freeCount());
  char* again = pool.take();
  EXPECT_TRUE(again == taken[0] || again == taken[1]);  // A kept buffer is reused.
  pool.give(again);
}

TEST(RelayBufferPool, ConcurrentTakeAndGive) {
  RelayBufferPool pool(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 50; ++i) pool.give(pool.take());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(pool.freeCount(), 3u);
}
