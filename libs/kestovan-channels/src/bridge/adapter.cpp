#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels {

boost::asio::awaitable<ChannelResult<>> ChannelAdapter::send_typing(const ChannelUser&) { co_return ChannelResult<>{}; }

boost::asio::awaitable<ChannelResult<>> ChannelAdapter::send_reaction(const ChannelUser&, const std::string&,
                                                                      const LifecycleReaction&) {
  co_return ChannelResult<>{};
}

boost::asio::awaitable<ChannelResult<>> ChannelAdapter::send_in_thread(const ChannelUser& user, ChannelContent content,
                                                                       const std::string&) {
  co_return co_await send(user, std::move(content));
}

boost::asio::awaitable<std::string> ChannelAdapter::resolve_media_url(const std::string& url) const { co_return url; }

}  // namespace kestovan::channels
