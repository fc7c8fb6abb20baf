// The peer wire protocol's view of this kernel: its local agents and their turns.

#include <fmt/format.h>

#include <algorithm>

#include "kernel_handle_impl.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/peer_handle.hpp"

namespace kestovan::kernel {

namespace {

runtime::RemoteAgentInfo remote_info(const types::AgentEntry& e) {
  return runtime::RemoteAgentInfo{e.id.to_string(),
                                  e.name,
                                  e.manifest.description,
                                  e.manifest.tags,
                                  e.manifest.capabilities.tools,
                                  std::string(types::display_name(e.state))};
}

class PeerHandleImpl final : public runtime::PeerHandle {
 public:
  explicit PeerHandleImpl(std::weak_ptr<DuskwellKernel> kernel) : kernel_(std::move(kernel)) {}

  std::vector<runtime::RemoteAgentInfo> local_agents() override {
    std::vector<runtime::RemoteAgentInfo> out;
    if (auto k = kernel_.lock())
      for (const auto& e : k->registry().list()) out.push_back(remote_info(e));
    return out;
  }

  boost::asio::awaitable<std::expected<std::string, std::string>> handle_agent_message(std::string agent,
                                                                                       std::string message,
                                                                                       std::string sender) override {
    using R = std::expected<std::string, std::string>;
    auto k = kernel_.lock();
    if (!k) co_return R(std::unexpected(std::string(kKernelGone)));
    auto id = resolve_agent_reference(*k, agent);
    if (!id) co_return R(std::unexpected(fmt::format("Agent not found: {}", agent)));
    (void)message, (void)sender;
    co_return R(std::unexpected(std::string(kSendEntryUnavailable)));
  }

  std::vector<runtime::RemoteAgentInfo> discover_agents(std::string_view query) override {
    std::vector<runtime::RemoteAgentInfo> out;
    auto k = kernel_.lock();
    if (!k) return out;
    const std::string q = base::utf8::to_lower(query);
    auto has = [&](std::string_view text) { return base::utf8::to_lower(text).find(q) != std::string::npos; };
    for (const auto& e : k->registry().list()) {
      const auto& tags = e.manifest.tags;
      if (has(e.name) || has(e.manifest.description) || std::any_of(tags.begin(), tags.end(), has))
        out.push_back(remote_info(e));
    }
    return out;
  }

  std::uint64_t uptime_secs() override {
    auto k = kernel_.lock();
    if (!k) return 0;
    const auto up = std::chrono::steady_clock::now() - k->boot_instant();
    return up.count() < 0 ? 0
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  }

 private:
  std::weak_ptr<DuskwellKernel> kernel_;
};

}  // namespace

std::shared_ptr<runtime::PeerHandle> DuskwellKernel::peer_handle() const {
  std::lock_guard lock(self_mutex_);
  if (self_handle_.expired()) return nullptr;
  return std::make_shared<PeerHandleImpl>(self_handle_);
}

}  // namespace kestovan::kernel
