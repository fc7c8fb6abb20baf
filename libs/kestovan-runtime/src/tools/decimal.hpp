#pragma once
// Reads the positive decimal numbers that commands and settings carry ("42", " +42 "): digits
// only after an optional plus sign, white space around allowed, no overflow, not zero.

#include <charconv>
#include <optional>
#include <string_view>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools::detail {

template <class T>
std::optional<T> parse_positive_decimal(std::string_view text) {
  text = base::utf8::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace kestovan::runtime::tools::detail
