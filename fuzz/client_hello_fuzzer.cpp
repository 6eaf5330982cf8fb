// Feeds the ClientHello server-name parser the first bytes a client could
// send on port 443, and checks what the fallback relies on: a name it
// returns is a plain DNS name taken from the bytes, and fewer bytes never
// give a different name.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/own_cdn_fallback.h"
#include "core/tls_client_hello.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> name = parseServerName(bytes);
  if (name) {
    check(!name->empty() && name->size() <= 253, "name empty or too long");
    for (char c : *name) check(isNameCharacter(c), "name holds a character DNS does not");
    check(bytes.find(*name) != std::string_view::npos, "name not taken from the bytes");
    check(hostNameOf(*name) == *name, "name is not a host name as the fallback reads it");
  }
  for (std::size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
    std::optional<std::string> shorter = parseServerName(bytes.substr(0, cut));
    check(!shorter || shorter == name, "fewer bytes gave another name");
  }
  return 0;
}
