#pragma once

// A seam for the Windows file code's tests: ReplaceFileW's partial failures
// (the replaced file moved away, the replacement not moved in) cannot be
// brought about under Wine or on a real system at will.

namespace platform::files_seam {

/// Stands in for ReplaceFileW(replaced, replacement, backup, 0, nullptr,
/// nullptr): returns 0 on success, else the error code it failed with.
using ReplaceFileFunction = unsigned long (*)(const wchar_t* replaced, const wchar_t* replacement,
                                              const wchar_t* backup);

/// Null puts the real ReplaceFileW back.
void setReplaceFile(ReplaceFileFunction function);

}  // namespace platform::files_seam
