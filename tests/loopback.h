#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "core/address.h"
#include "core/platform/socket.h"

// A connected pair of TCP sockets on 127.0.0.1, on a port the system picks.
struct LoopbackPair {
  platform::TcpConnection near;  // The side a test drives.
  platform::TcpConnection far;   // The side the code under test gets.
};

inline platform::Endpoint loopbackEndpoint(std::string_view address = "127.0.0.1") {
  return {*platform::parseIpAddress(address), 0};
}

inline LoopbackPair makeLoopbackPair() {
  platform::TcpListener listener;
  std::string error;
  listener.listen(loopbackEndpoint(), &error);
  platform::DialResult dialed = platform::dialTcp(*listener.localEndpoint(), std::chrono::seconds(5));
  platform::AcceptResult accepted = listener.accept();
  return {std::move(dialed.connection), std::move(accepted.connection)};
}

// Everything the peer sends until it ends its side.
inline std::string readAll(platform::TcpConnection& connection) {
  std::string text;
  char chunk[65536];
  for (;;) {
    platform::ReadResult read = connection.read(chunk, sizeof chunk);
    if (read.status != platform::ReadStatus::Data) return text;
    text.append(chunk, read.size);
  }
}
