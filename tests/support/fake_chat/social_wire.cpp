#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "support/fake_chat/social.hpp"

namespace kestovan::test {

std::string bearer_of(const RecordedRequest& r) {
  auto h = r.header("Authorization").value_or("");
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

std::string utc_stamp_ago(std::int64_t ago_ms) {
  const auto now = std::chrono::system_clock::now() - std::chrono::milliseconds(ago_ms);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace kestovan::test
