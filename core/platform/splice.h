#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/platform/socket.h"

namespace platform {

/// A kernel pipe through which a relay moves bytes from one socket to
/// another without copying them into the process. Only some systems have
/// such a path; where `open` fails, the caller copies through a buffer.
class SplicePipe {
 public:
  SplicePipe() = default;
  SplicePipe(SplicePipe&& other) noexcept
      : readEnd_(std::exchange(other.readEnd_, kInvalid)),
        writeEnd_(std::exchange(other.writeEnd_, kInvalid)) {}
  SplicePipe& operator=(SplicePipe&& other) noexcept {
    if (this != &other) {
      close();
      readEnd_ = std::exchange(other.readEnd_, kInvalid);
      writeEnd_ = std::exchange(other.writeEnd_, kInvalid);
    }
    return *this;
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe() { close(); }

  /// Opens an empty pipe and asks for `capacity` bytes of room in it; the
  /// system's default room stays when it refuses. False where the system
  /// cannot splice at all, or has no descriptors left.
  bool open(std::size_t capacity);
  bool isOpen() const { return readEnd_ != kInvalid; }
  void close();

  /// Moves what `source` has to give (at most the pipe's room) into the
  /// empty pipe; the result is that of TcpConnection::read, with the same
  /// statuses and texts. `refused` is set instead when the system will not
  /// splice from this socket; nothing has been moved then.
  ReadResult fill(TcpConnection& source, bool* refused);
  /// Moves the `size` bytes the pipe holds to `destination`, in full. On
  /// failure some may stay in the pipe, which must then not be reused.
  bool drainTo(TcpConnection& destination, std::size_t size);

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t readEnd_ = kInvalid;
  std::intptr_t writeEnd_ = kInvalid;
};

/// For tests: while on, `fill` reports every socket as one the system will
/// not splice from, as a kernel does for socket types without that path.
void refuseSplicingForTesting(bool on);

}  // namespace platform
