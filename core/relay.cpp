#include "core/relay.h"

#include <system_error>
#include <thread>

#include "core/console.h"
#include "core/platform/memory.h"

namespace {

// Keeping four buffers (32 MiB) lets the next downloads start without asking
// the system for memory, while a burst of hundreds of relays gives the rest
// back as soon as it is over.
constexpr std::size_t kMaxFreeRelayBuffers = 4;
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr int kKeepAlivePeriodSeconds = 30;

std::mutex& urlLock() {
  static std::mutex lock;
  return lock;
}

std::string& urlText() {
  static std::string text;
  return text;
}

}  // namespace

RelayBufferPool::~RelayBufferPool() {
  for (char* buffer : free_) platform::freePages(buffer, kBufferSize);
}

char* RelayBufferPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      char* buffer = free_.back();
      free_.pop_back();
      return buffer;
    }
  }
  return static_cast<char*>(platform::allocatePages(kBufferSize));
}

void RelayBufferPool::give(char* buffer) {
  {
    std::lock_guard lock(mutex_);
    if (free_.size() < maxFree_) {
      free_.push_back(buffer);
      return;
    }
  }
  platform::freePages(buffer, kBufferSize);
}

std::size_t RelayBufferPool::freeCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

RelayBufferPool& relayBufferPool() {
  static RelayBufferPool pool(kMaxFreeRelayBuffers);
  return pool;
}

TrafficCounters& trafficCounters() {
  static TrafficCounters counters;
  return counters;
}

void setCurrentDownloadUrl(std::string url) {
  std::lock_guard lock(urlLock());
  urlText() = std::move(url);
}

std::string currentDownloadUrl() {
  std::lock_guard lock(urlLock());
  return urlText();
}

void transferData(platform::TcpConnection& destination, platform::TcpConnection& source,
                  TrafficDirection direction, std::latch& done, bool printReadErrors) {
  RelayBufferPool& pool = relayBufferPool();
  char* buffer = pool.take();
  TrafficCounters& counters = trafficCounters();
  std::int64_t& counter =
      direction == TrafficDirection::Download ? counters.downloadBytes : counters.uploadBytes;
  for (;;) {
    platform::ReadResult read = source.read(buffer, RelayBufferPool::kBufferSize);
    if (read.status != platform::ReadStatus::Data) {
      if (read.status == platform::ReadStatus::Failed && printReadErrors)
        printLine("Read error: " + read.error);
      // Pass the end on, whatever ended the source (also a reset or a dead
      // keep-alive): the other peer learns at once that nothing more comes,
      // so it can close and let the relay end, instead of waiting for the
      // rest of a download with both connections and their buffers held.
      destination.shutdownWrite();
      break;
    }
    if (read.size == 0) continue;
    if (!destination.writeAll(std::string_view(buffer, read.size))) break;
    std::lock_guard lock(counters.lock);
    counter += static_cast<std::int64_t>(read.size);
  }
  pool.give(buffer);
  done.count_down();
}

void applyRelaySocketSettings(platform::TcpConnection& connection) {
  connection.setNoDelay(true);
  connection.setReceiveBufferSize(kSocketBufferBytes);
  connection.setSendBufferSize(kSocketBufferBytes);
  connection.setKeepAlive(true);
  connection.setKeepAlivePeriod(kKeepAlivePeriodSeconds);
}

void relayConnections(platform::TcpConnection& client, platform::TcpConnection& upstream,
                      const std::string& firstBytes, bool printReadErrors) {
  applyRelaySocketSettings(upstream);
  applyRelaySocketSettings(client);
  // A broken upstream shows up as the pumps' failures.
  upstream.writeAll(firstBytes);
  upstream.clearDeadlines();
  client.clearDeadlines();

  // One task per direction: each blocks in its own read, so neither
  // direction ever waits for the other.
  std::latch done(2);
  std::thread upload;
  try {
    upload = std::thread(transferData, std::ref(upstream), std::ref(client),
                         TrafficDirection::Upload, std::ref(done), printReadErrors);
  } catch (const std::system_error&) {
    return;  // Out of threads: nothing was relayed; both connections close.
  }
  std::thread download;
  try {
    download = std::thread(transferData, std::ref(client), std::ref(upstream),
                           TrafficDirection::Download, std::ref(done), printReadErrors);
  } catch (const std::system_error&) {
    transferData(client, upstream, TrafficDirection::Download, done, printReadErrors);
  }
  done.wait();
  // The pumps have finished their work; joining only waits for their last
  // instructions, so the latch is never destroyed under a pump's feet.
  upload.join();
  if (download.joinable()) download.join();
}
