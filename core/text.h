#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

/// `text` without the white space at either end.
std::string_view trimWhiteSpace(std::string_view text);

/// Replaces "%s" placeholders in order with the given texts.
std::string formatText(std::string_view format, std::initializer_list<std::string_view> values);
