#pragma once
// Small helpers of the file, patch and workspace tool bodies: reading their JSON input the way
// every one of them does, and moving their file work onto the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "kestovan/base/blocking.hpp"
#include "kestovan/runtime/tools/tool_outcome.hpp"

namespace kestovan::runtime::tools::detail {

// The member when the input is an object and the member a JSON string; else nothing.
inline std::optional<std::string> input_string(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer of 0 or more, written without fraction or exponent; else nothing.
inline std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Runs `work` (which owns everything it touches) on the blocking pool and gives its outcome; a
// task that threw becomes its error text.
template <class F>
boost::asio::awaitable<ToolOutcome> run_tool_blocking(F work) {
  auto r = co_await base::run_blocking(std::move(work));
  if (!r) co_return std::unexpected(r.error().message);
  co_return std::move(*r);
}

}  // namespace kestovan::runtime::tools::detail
