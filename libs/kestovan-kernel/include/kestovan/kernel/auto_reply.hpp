#pragma once
// AutoReplyEngine: whether an inbound chat message gets an automatic agent reply, from the
// `auto_reply` section alone: off, or on unless the message contains one of the
// suppression patterns (letter case ignored).

#include <cstddef>
#include <optional>
#include <semaphore>
#include <string_view>

#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::kernel {

class AutoReplyEngine {
 public:
  explicit AutoReplyEngine(types::AutoReplyConfig config);

  // The agent when a reply should be sent. The channel is not consulted.
  std::optional<types::AgentId> should_reply(std::string_view message, std::string_view channel,
                                             const types::AgentId& agent) const;

  const types::AutoReplyConfig& config() const { return config_; }
  // Permits for concurrent auto-replies: max(max_concurrent, 1), within the semaphore's
  // range. Carried for callers that bound them; should_reply takes none.
  std::size_t permits() const { return permits_; }
  std::counting_semaphore<>& semaphore() { return semaphore_; }

 private:
  types::AutoReplyConfig config_;
  std::size_t permits_;
  std::counting_semaphore<> semaphore_;
};

}  // namespace kestovan::kernel
