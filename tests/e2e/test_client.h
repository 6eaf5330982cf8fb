#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/e2e/program_process.h"

namespace e2e {

/// Fills `storage` for a literal IPv4 or IPv6 address and a port.
bool toSocketAddress(const std::string& address, std::uint16_t port, sockaddr_storage* storage,
                     socklen_t* length);

/// A TCP connection to a literal address and port: its descriptor, or -1
/// with errno telling why.
int connectTo(const std::string& address, std::uint16_t port);

/// Sends all of `bytes`; false once the connection refuses more.
bool sendAll(int fd, std::string_view bytes);

/// What a client got before the connection ended or the patience ran out.
struct Received {
  std::string bytes;
  bool ended = false;  ///< The program closed (or reset) the connection.
};

/// A download client of the platform, as the programs see it: connects to
/// the program's address, sends, and reads.
class TestClient {
 public:
  TestClient(const std::string& address, std::uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  /// Why the connection failed; empty when it is open.
  const std::string& error() const { return error_; }

  bool send(std::string_view bytes);
  /// Ends the sending side: the program reads end of stream.
  void shutdownWrite();
  /// Reads until `size` bytes have come, the connection ended or `timeout`.
  Received readAtLeast(std::size_t size, std::chrono::milliseconds timeout = kPatience);
  /// Reads until the connection ends or `timeout`.
  Received readToEnd(std::chrono::milliseconds timeout = kPatience);
  void close();

 private:
  int fd_ = -1;
  std::string error_;
};

/// Sends `request` from a thread of its own (so that a large upload and a
/// large download can be on the way at once) and reads the answer to its end.
Received exchange(std::string_view request, std::uint16_t port = 80,
                  std::chrono::milliseconds timeout = kPatience);

/// The address every program listens on and points its host names at.
inline const std::string kProgramAddress = "127.0.0.19";

}  // namespace e2e
