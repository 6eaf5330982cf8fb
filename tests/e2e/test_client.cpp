#include "tests/e2e/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace e2e {

bool toSocketAddress(const std::string& address, std::uint16_t port, sockaddr_storage* storage,
                     socklen_t* length) {
  std::memset(storage, 0, sizeof *storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int connectTo(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!toSocketAddress(address, port, &storage, &length)) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    int number = errno;
    ::close(fd);
    errno = number;
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

TestClient::TestClient(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!toSocketAddress(address, port, &storage, &length)) {
    error_ = "not an address: " + address;
    return;
  }
  fd_ = connectTo(address, port);
  if (fd_ < 0)
    error_ = "connect to " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
}

TestClient::~TestClient() { close(); }

bool TestClient::send(std::string_view bytes) { return sendAll(fd_, bytes); }

void TestClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Received TestClient::readAtLeast(std::size_t size, std::chrono::milliseconds timeout) {
  Received result;
  if (fd_ < 0) {
    result.ended = true;
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (result.bytes.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait = {fd_, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      result.ended = true;
      break;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return result;
}

Received TestClient::readToEnd(std::chrono::milliseconds timeout) {
  return readAtLeast(std::string::npos, timeout);
}

void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Received exchange(std::string_view request, std::uint16_t port, std::chrono::milliseconds timeout) {
  TestClient client(kProgramAddress, port);
  if (!client.error().empty()) return {"(" + client.error() + ")", true};
  std::thread sender([&] { client.send(request); });
  Received received = client.readToEnd(timeout);
  // Unblocks a sender that the program never read to the end.
  client.shutdownWrite();
  sender.join();
  return received;
}

}  // namespace e2e
