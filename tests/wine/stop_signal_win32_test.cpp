// The session-end window under Wine, driven by sending it the messages that
// Windows sends at log-off and shut-down (Wine itself never sends them).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "core/platform/session_end_win32.h"
#include "core/platform/stop_signal.h"

using namespace platform;

namespace {

std::atomic<int> sessionEnds{0};
std::atomic<DWORD> sessionEndThread{0};

void recordSessionEnd() {
  sessionEndThread = ::GetCurrentThreadId();
  ++sessionEnds;
}

TEST(SessionEndWindow, IsAHiddenTopLevelWindow) {
  HWND window = startSessionEndWindow(recordSessionEnd, true);
  ASSERT_NE(nullptr, window);
  // A message-only window would have no part in the session messages.
  EXPECT_EQ(::GetDesktopWindow(), ::GetAncestor(window, GA_PARENT));
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_NE(::GetCurrentThreadId(), ::GetWindowThreadProcessId(window, nullptr));
}

TEST(SessionEndWindow, ActsOnlyWhenTheSessionReallyEnds) {
  HWND window = startSessionEndWindow(recordSessionEnd, true);
  ASSERT_NE(nullptr, window);
  sessionEnds = 0;
  // Never refuses, and does nothing yet: another program may still cancel.
  EXPECT_EQ(TRUE, ::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
  EXPECT_EQ(TRUE, ::SendMessageW(window, WM_QUERYENDSESSION, 0, 0));
  EXPECT_EQ(0, sessionEnds);
  // Cancelled after all.
  EXPECT_EQ(0, ::SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF));
  EXPECT_EQ(0, sessionEnds);

  struct Case {
    const char* what;
    LPARAM flags;
  } cases[] = {
      {"log-off", ENDSESSION_LOGOFF},
      {"shut-down or restart", 0},
      {"closed by the restart manager", ENDSESSION_CLOSEAPP},
  };
  int expected = 0;
  for (const Case& c : cases) {
    // The action has run by the time the message returns, on the window's
    // own thread: Windows may end the process right after the return.
    EXPECT_EQ(0, ::SendMessageW(window, WM_ENDSESSION, TRUE, c.flags)) << c.what;
    EXPECT_EQ(++expected, sessionEnds) << c.what;
    EXPECT_EQ(::GetWindowThreadProcessId(window, nullptr), sessionEndThread) << c.what;
  }
}

TEST(StopSignals, SessionEndIsATerminationThatHoldsTheSessionUntilTheProcessEnds) {
  subscribeStopSignals();
  // The window that subscribeStopSignals made (it does not wait for it),
  // told apart from the ones above by its action.
  HWND window = nullptr;
  for (int wait = 0; !window && wait < 100; ++wait) {
    for (HWND candidate = ::FindWindowExW(nullptr, nullptr, L"VantrellSessionEnd", nullptr);
         candidate;
         candidate = ::FindWindowExW(nullptr, candidate, L"VantrellSessionEnd", nullptr)) {
      if (::GetWindowLongPtrW(candidate, GWLP_USERDATA) !=
          reinterpret_cast<LONG_PTR>(recordSessionEnd))
        window = candidate;
    }
    if (!window) ::Sleep(50);
  }
  ASSERT_NE(nullptr, window);
  DWORD_PTR result = 0;
  // The message does not return: the process is to end, by the watcher,
  // before Windows may go on.
  EXPECT_EQ(0, ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                     SMTO_NORMAL, 500, &result));
  EXPECT_EQ(StopSignal::Terminate, waitForStopSignal());
}

}  // namespace
