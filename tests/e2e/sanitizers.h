#pragma once

// VANTRELL_THREAD_SANITIZER is defined when this build runs under
// ThreadSanitizer, which GCC and Clang announce in different ways. Tests
// that put a load on the programs scale it down there.
#if defined(__SANITIZE_THREAD__)
#define VANTRELL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTRELL_THREAD_SANITIZER 1
#endif
#endif
