#include <signal.h>

#include <gtest/gtest.h>

#include "tests/e2e/sandbox.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Namespaces must be entered while this is the only thread; a listing
  // needs none.
  if (!GTEST_FLAG_GET(list_tests)) e2e::enterSandbox();
  // A stand-in server writing to a program that has gone must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  int result = RUN_ALL_TESTS();
  e2e::leaveSandbox();
  return result;
}
