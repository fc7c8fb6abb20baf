#include "kestovan/channels/bridge/handle.hpp"

namespace kestovan::channels {

boost::asio::awaitable<HandleResult<std::string>> ChannelBridgeHandle::transcribe_audio(std::vector<std::uint8_t>) {
  co_return std::unexpected(std::string("Audio transcription not available."));
}

boost::asio::awaitable<std::vector<PendingApproval>> ChannelBridgeHandle::pending_approvals_for_agent(types::AgentId) {
  co_return std::vector<PendingApproval>{};
}

}  // namespace kestovan::channels
