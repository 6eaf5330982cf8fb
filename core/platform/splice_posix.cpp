#include "core/platform/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace platform {
namespace {

std::atomic<bool> splicingRefused{false};

int fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

bool SplicePipe::open(std::size_t capacity) {
  close();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd_ = ends[0];
  writeEnd_ = ends[1];
  // Refused beyond /proc/sys/fs/pipe-max-size, or once the user's pipes
  // hold more than pipe-user-pages-soft pages; the default room (16 pages)
  // still works, only with more calls per megabyte.
  int room = capacity < INT_MAX ? static_cast<int>(capacity) : INT_MAX;
  ::fcntl(ends[1], F_SETPIPE_SZ, room);
  return true;
}

void SplicePipe::close() {
  if (readEnd_ != kInvalid) ::close(fd(std::exchange(readEnd_, kInvalid)));
  if (writeEnd_ != kInvalid) ::close(fd(std::exchange(writeEnd_, kInvalid)));
}

ReadResult SplicePipe::fill(TcpConnection& source, bool* refused) {
  *refused = false;
  if (splicingRefused.load()) {
    *refused = true;
    return {};
  }
  // The pipe is empty, so the call waits only for the socket; asking for
  // more than the pipe's room is harmless, the kernel stops when it is full.
  for (;;) {
    ssize_t got = ::splice(fd(source.nativeHandle()), nullptr, fd(writeEnd_), nullptr,
                           std::size_t{1} << 30, SPLICE_F_MOVE);
    if (got > 0) return {ReadStatus::Data, static_cast<std::size_t>(got), {}};
    if (got == 0) return {ReadStatus::EndOfStream, 0, "EOF"};
    int number = errno;
    if (number == EINTR) continue;
    if (number == EINVAL || number == ENOSYS || number == EOPNOTSUPP) {
      *refused = true;
      return {};
    }
    // The same statuses and texts as a read of the socket.
    if (number == EAGAIN || number == EWOULDBLOCK || number == ETIMEDOUT)
      return {ReadStatus::TimedOut, 0, std::strerror(number)};
    return {ReadStatus::Failed, 0, std::strerror(number)};
  }
}

bool SplicePipe::drainTo(TcpConnection& destination, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::splice(fd(readEnd_), nullptr, fd(destination.nativeHandle()), nullptr, size,
                            SPLICE_F_MOVE);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void refuseSplicingForTesting(bool on) { splicingRefused.store(on); }

}  // namespace platform
