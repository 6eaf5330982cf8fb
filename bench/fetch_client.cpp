// The download client of the relay benchmark: fetches "/bytes/<count>" over
// plain HTTP on one or more parallel connections, throws the body away, and
// prints how long the whole set took.
//
//   fetch_client <address> <port> <host> <body bytes per stream> <streams>
//
// Prints one line: "bytes=<total> seconds=<wall time> mib_per_s=<rate>".
// The clock runs from the moment every stream may connect until the last
// body byte has arrived, so connection set-up is part of the figure, as it
// is for a real download. Exits 1 if any stream got less than it asked for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The relay gives its sockets 4 MiB buffers; the client gets the same, so
// that the direct download is not held back by a smaller window than the
// relayed one.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// The head is read into memory; the body is only counted (MSG_TRUNC makes
// the kernel drop TCP data without copying it out), so the client costs the
// shared cores as little as possible in every case alike.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
constexpr std::size_t kDiscardBytes = 16 * 1024 * 1024;

struct Target {
  sockaddr_in endpoint{};
  std::string host;
  long long bodyBytes = 0;
};

struct StreamResult {
  long long bodyBytes = 0;
  std::string error;
};

int connectTo(const sockaddr_in& endpoint) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  int size = kSocketBufferBytes;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  while (::connect(socket, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
    if (errno == EINTR) continue;
    ::close(socket);
    return -1;
  }
  return socket;
}

bool sendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

/// The Content-Length of a 200 answer, or -1 for anything else.
long long contentLength(std::string_view head) {
  if (head.substr(0, 13) != "HTTP/1.1 200 ") return -1;
  constexpr std::string_view kField = "\r\nContent-Length: ";
  std::size_t field = head.find(kField);
  if (field == std::string_view::npos) return -1;
  const char* start = head.data() + field + kField.size();
  long long length = -1;
  auto [end, status] = std::from_chars(start, head.data() + head.size(), length);
  if (status != std::errc() || end == start) return -1;
  return length;
}

/// Reads the answer on `socket`; returns the body bytes received.
StreamResult receiveAnswer(int socket, long long expectedBytes, char* buffer) {
  std::string head;
  long long body = 0;
  long long length = -1;
  for (;;) {
    ssize_t got = length < 0 ? ::recv(socket, buffer, kReadBufferBytes, 0)
                             : ::recv(socket, buffer, kDiscardBytes, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {body, std::string("recv: ") + std::strerror(errno)};
    if (got == 0) break;
    if (length < 0) {
      head.append(buffer, static_cast<std::size_t>(got));
      std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      length = contentLength(head);
      if (length != expectedBytes) return {0, "unexpected answer: " + head.substr(0, end)};
      body = static_cast<long long>(head.size() - end - 4);
    } else {
      body += got;
    }
    if (body >= length) break;
  }
  if (body != expectedBytes)
    return {body, "got " + std::to_string(body) + " of " + std::to_string(expectedBytes) +
                      " body bytes"};
  return {body, {}};
}

void runStream(const Target& target, std::latch& start, StreamResult& result) {
  std::vector<char> buffer(kReadBufferBytes);
  start.arrive_and_wait();
  int socket = connectTo(target.endpoint);
  if (socket < 0) {
    result.error = std::string("connect: ") + std::strerror(errno);
    return;
  }
  std::string request = "GET /bytes/" + std::to_string(target.bodyBytes) +
                        " HTTP/1.1\r\nHost: " + target.host +
                        "\r\nAccept: */*\r\nUser-Agent: relay-bench\r\n\r\n";
  if (!sendAll(socket, request)) {
    result.error = std::string("send: ") + std::strerror(errno);
  } else {
    result = receiveAnswer(socket, target.bodyBytes, buffer.data());
  }
  ::close(socket);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <address> <port> <host> <body bytes per stream> <streams>\n",
                 argv[0]);
    return 2;
  }
  Target target;
  target.endpoint.sin_family = AF_INET;
  target.endpoint.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &target.endpoint.sin_addr) != 1) {
    std::fprintf(stderr, "fetch_client: bad IPv4 address %s\n", argv[1]);
    return 2;
  }
  target.host = argv[3];
  target.bodyBytes = std::atoll(argv[4]);
  const int streams = std::atoi(argv[5]);
  if (target.bodyBytes <= 0 || streams <= 0) {
    std::fprintf(stderr, "fetch_client: body bytes and streams must be positive\n");
    return 2;
  }

  std::vector<StreamResult> results(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  std::latch start(streams + 1);
  for (StreamResult& result : results)
    threads.emplace_back(runStream, std::cref(target), std::ref(start), std::ref(result));
  start.arrive_and_wait();
  const auto began = std::chrono::steady_clock::now();
  for (std::thread& thread : threads) thread.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;

  long long total = 0;
  int failed = 0;
  for (const StreamResult& result : results) {
    total += result.bodyBytes;
    if (!result.error.empty()) {
      if (failed++ == 0) std::fprintf(stderr, "fetch_client: %s\n", result.error.c_str());
    }
  }
  if (failed > 0) {
    std::fprintf(stderr, "fetch_client: %d of %d streams failed\n", failed, streams);
    return 1;
  }
  std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f\n", total, elapsed.count(),
              static_cast<double>(total) / 1048576.0 / elapsed.count());
  return 0;
}
