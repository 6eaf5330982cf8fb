// Many downloads at once through keswin: every byte of every download
// arrives, and afterwards the program gives back what the load made it take,
// its descriptors and (beyond the few relay buffers its pool keeps) its
// memory. VANTRELL_LOAD_DOWNLOADS (default 200, 50 under ThreadSanitizer)
// and VANTRELL_LOAD_MIB (the size of each download, default 16) set the load.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/process_usage.h"
#include "tests/e2e/program_fixture.h"
#include "tests/e2e/sanitizers.h"
#include "variants/steam/profile.h"

namespace e2e {
namespace {

using Load = ProgramTest;

const std::string kCdnAddress = "127.0.0.97";

// ThreadSanitizer relays many times slower, and its shadow memory, which it
// keeps when the program frees, would count as the program's: a smaller
// load there, and its memory figures are shown but not judged.
#ifdef VANTRELL_THREAD_SANITIZER
constexpr std::size_t kDefaultDownloads = 50;
constexpr bool kResidentMemoryIsTheProgramsOwn = false;
#else
constexpr std::size_t kDefaultDownloads = 200;
constexpr bool kResidentMemoryIsTheProgramsOwn = true;
#endif

/// The pool keeps at most four free 8 MiB buffers (32 MiB); the rest of the
/// allowance is for what the C library and the thread stacks keep after a
/// burst of hundreds of threads.
constexpr std::size_t kResidentAllowanceKib = 64 * 1024;

/// A download that makes no progress for this long has failed; the load
/// test does not time anything.
constexpr auto kLoadPatience = 120s;

std::size_t setting(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

struct Outcome {
  std::size_t received = 0;
  std::string problem;  ///< Empty when every byte arrived and then the end.
};

/// One client: sends `request` and checks the answer against `expected`
/// as it arrives, so that hundreds of downloads cost the test no memory.
Outcome download(const std::string& request, const std::string& expected) {
  Outcome outcome;
  TestClient client(kProgramAddress, 80);
  if (!client.error().empty()) {
    outcome.problem = client.error();
    return outcome;
  }
  if (!client.send(request)) {
    outcome.problem = "the request could not be sent";
    return outcome;
  }
  for (;;) {
    Received chunk = client.readAtLeast(1 << 20, kLoadPatience);
    if (expected.compare(outcome.received, chunk.bytes.size(), chunk.bytes) != 0) {
      outcome.problem = "differs from the CDN's bytes within the " +
                        std::to_string(chunk.bytes.size()) + " bytes from byte " +
                        std::to_string(outcome.received);
      return outcome;
    }
    outcome.received += chunk.bytes.size();
    if (chunk.ended) break;
    if (chunk.bytes.empty()) {
      outcome.problem = "stalled";
      return outcome;
    }
  }
  if (outcome.received != expected.size())
    outcome.problem = "ended after " + std::to_string(outcome.received) + " of " +
                      std::to_string(expected.size()) + " bytes";
  return outcome;
}

TEST_F(Load, ConcurrentDownloadsArriveExactAndTheProgramGivesBackWhatTheyTook) {
  REQUIRE_PROGRAM(VANTRELL_E2E_KESWIN);
  const std::size_t downloads = setting("VANTRELL_LOAD_DOWNLOADS", kDefaultDownloads);
  const std::size_t mebibytes = setting("VANTRELL_LOAD_MIB", 16);
  const std::string reply = httpResponse(patternBytes(mebibytes << 20, 97));
  serve(kCdnAddress, 80, StandInServer::respond(reply));
  auto program = startListening(VANTRELL_E2E_KESWIN, {kTcp4});
  resolve(kSteamUpstream1, {kCdnAddress});
  const std::optional<pid_t> pid = childRunning(VANTRELL_E2E_KESWIN);
  ASSERT_TRUE(pid.has_value());

  // One download first, so that the baseline includes what any run holds
  // once it has served: pooled buffers, the meter's output, the C library's
  // first allocations.
  const std::size_t idleDescriptors = usageOf(*pid)->openDescriptors;
  const std::string request = getRequest(kSteamAliHost, "/depot/1/chunk/load");
  ASSERT_EQ(download(request, reply).problem, "");
  // Its relay closes a moment after its client has seen the end.
  eventually([&] { return usageOf(*pid)->openDescriptors <= idleDescriptors; }, kPatience);
  const ProcessUsage before = *usageOf(*pid);

  const auto start = std::chrono::steady_clock::now();
  std::vector<Outcome> outcomes(downloads);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < downloads; ++i)
    clients.emplace_back([&, i] { outcomes[i] = download(request, reply); });
  for (std::thread& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t exact = 0;
  std::string problems;
  for (std::size_t i = 0; i < downloads; ++i) {
    if (outcomes[i].problem.empty())
      ++exact;
    else if (problems.size() < 2000)
      problems += "download " + std::to_string(i) + ": " + outcomes[i].problem + "\n";
  }
  EXPECT_EQ(exact, downloads) << problems;

  // Relays end a moment after their clients: give them time to close.
  ProcessUsage after = *usageOf(*pid);
  eventually(
      [&] {
        after = *usageOf(*pid);
        return after.openDescriptors <= before.openDescriptors &&
               (!kResidentMemoryIsTheProgramsOwn ||
                after.residentKib <= before.residentKib + kResidentAllowanceKib);
      },
      30s);
  std::cout << "[   LOAD   ] " << downloads << " downloads of " << mebibytes << " MiB in "
            << seconds << " s; descriptors " << before.openDescriptors << " before, "
            << after.openDescriptors << " after; VmRSS " << before.residentKib / 1024
            << " MiB before, " << after.peakResidentKib / 1024 << " MiB at the peak, "
            << after.residentKib / 1024 << " MiB after\n";
  EXPECT_LE(after.openDescriptors, before.openDescriptors) << "descriptors leaked";
  if (kResidentMemoryIsTheProgramsOwn) {
    EXPECT_LE(after.residentKib, before.residentKib + kResidentAllowanceKib)
        << "memory was not given back";
  }
  program->sendSignal(SIGINT);
  EXPECT_TRUE(exitsWith(*program, 0));
  EXPECT_EQ(hosts().read(), kPlainHosts);
}

}  // namespace
}  // namespace e2e
