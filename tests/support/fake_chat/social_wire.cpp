#include <chrono>

#include "kestovan/base/time.hpp"
#include "support/fake_chat/social.hpp"

namespace kestovan::test {

std::string bearer_of(const RecordedRequest& r) {
  auto h = r.header("Authorization").value_or("");
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

std::string utc_stamp_ago(std::int64_t ago_ms) {
  return base::Timestamp::from_unix_millis(base::Timestamp::now().unix_millis() - ago_ms).to_rfc3339();
}

}  // namespace kestovan::test
