#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The marker that tags every line a program of the family writes.
inline constexpr std::string_view kHostsMarker = "#ZEPHIQ";

/// The pure part of the editor: the new file content for `content`. In install
/// mode each listed name takes over the first line naming it (or gets a new
/// line); in restore mode those lines and every marked line go away.
std::string editHostsContent(std::string_view content, std::string_view address,
                             std::vector<std::string> names, bool restore);

/// Rewrites the system hosts file. Returns the error text, empty on success.
std::string updateHostsFile(std::string_view address, std::vector<std::string> names,
                            bool restore);
