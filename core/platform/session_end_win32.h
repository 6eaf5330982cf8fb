#pragma once

#include <windows.h>

// Log-off and shut-down reach this program as window messages, not as
// console events (see session_end_win32.cpp). Shared by the stop signal code
// and its test.

namespace platform {

/// Called on the window's thread when the session really ends. Windows may
/// end the process as soon as the call returns.
using SessionEndAction = void (*)();

/// Starts a thread with a hidden top-level window that answers
/// WM_QUERYENDSESSION with "yes" and calls `onSessionEnd` for a WM_ENDSESSION
/// that says the session ends. With `waitForWindow`, returns the window, or
/// nullptr when it could not be made (the thread, the class or the window);
/// without, returns nullptr at once and the window comes when it comes.
HWND startSessionEndWindow(SessionEndAction onSessionEnd, bool waitForWindow);

}  // namespace platform
