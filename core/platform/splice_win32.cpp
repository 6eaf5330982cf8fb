#include "core/platform/splice.h"

namespace platform {

// Windows has no call that moves bytes between two sockets inside the
// kernel for a blocking relay (TransmitFile sends only from a file), so the
// relay always copies through its buffer here.

bool SplicePipe::open(std::size_t) { return false; }

void SplicePipe::close() {
  readEnd_ = kInvalid;
  writeEnd_ = kInvalid;
}

ReadResult SplicePipe::fill(TcpConnection&, bool* refused) {
  *refused = true;
  return {};
}

bool SplicePipe::drainTo(TcpConnection&, std::size_t) { return false; }

void refuseSplicingForTesting(bool) {}

}  // namespace platform
