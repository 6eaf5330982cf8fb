#pragma once

#include <cstddef>
#include <cstdint>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/socket.h"

/// Relay buffers of exactly 8 MiB, shared by every pump of the process. A
/// bounded number of free buffers is kept; the rest go back to the system,
/// so memory returns after a burst of downloads.
class RelayBufferPool {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024 * 1024;

  explicit RelayBufferPool(std::size_t maxFreeBuffers) : maxFree_(maxFreeBuffers) {}
  ~RelayBufferPool();
  RelayBufferPool(const RelayBufferPool&) = delete;
  RelayBufferPool& operator=(const RelayBufferPool&) = delete;

  char* take();
  void give(char* buffer);
  std::size_t freeCount() const;

 private:
  std::size_t maxFree_;
  mutable std::mutex mutex_;
  std::vector<char*> free_;
};

RelayBufferPool& relayBufferPool();

/// Bytes relayed since the meter last sampled them.
struct TrafficCounters {
  std::mutex lock;
  std::int64_t downloadBytes = 0;
  std::int64_t uploadBytes = 0;
};

TrafficCounters& trafficCounters();

/// The URL the meter shows; replaced by the forwarder under its own lock.
void setCurrentDownloadUrl(std::string url);
std::string currentDownloadUrl();

enum class TrafficDirection { Download, Upload };

/// Copies `source` to `destination` until end of stream or a failure, adding
/// what was delivered to the direction's counter, then counts `done` down.
/// When the source ends (end of stream, time-out or read failure) the sending
/// side of `destination` is shut down so that its peer learns of the end at
/// once. Closes neither connection.
void transferData(platform::TcpConnection& destination, platform::TcpConnection& source,
                  TrafficDirection direction, std::latch& done, bool printReadErrors);

/// Sends `firstBytes` upstream and relays both ways until both directions
/// have ended; shared by the forwarder and the TLS pass-through.
void relayConnections(platform::TcpConnection& client, platform::TcpConnection& upstream,
                      const std::string& firstBytes, bool printReadErrors);

/// No-delay, 4 MiB buffers and a 30-second keep-alive, in that order.
void applyRelaySocketSettings(platform::TcpConnection& connection);
