#pragma once
// Nostr: one WebSocket per relay subscribes to the encrypted direct messages (kind 4) sent
// to the adapter's key; an event is checked (id and signature) before anything else is read,
// and one delivered by several relays is handled once. Each reply piece is published to every
// relay as a signed kind-4 event; a reply no relay accepted fails.

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/gateway/gateway.hpp"
#include "adapters/nostr/nostr_crypto.hpp"
#include "kestovan/base/secret.hpp"

namespace kestovan::channels {

// Ids of the events already handled, shared by every relay's task.
class NostrSeen {
 public:
  // True the first time `id` is offered. Past 10000 ids the set starts over.
  bool first_time(const std::string& id);

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

// One relay frame as an inbound message, or nothing (not an EVENT, a failed check, seen
// before, our own, empty, undecryptable).
std::optional<ChannelMessage> parse_nostr_frame(std::string_view frame, const nostr::Keys& keys, NostrSeen& seen,
                                                const std::string& relay);

struct NostrOptions {
  std::chrono::milliseconds publish_timeout{10'000};  // for a relay's OK to a published event
};

class NostrAdapter : public ChannelAdapter {
 public:
  NostrAdapter(std::string private_key, std::vector<std::string> relays, NostrOptions options = {});

  std::string name() const override { return "nostr"; }
  ChannelType channel_type() const override { return ChannelType::custom("nostr"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // The ["EVENT", {...}] frame of one piece for `recipient_hex`.
  std::expected<std::string, std::string> build_event(const std::string& recipient_hex, std::string_view piece) const;
  std::expected<std::string, std::string> derive_pubkey() const;

 private:
  std::expected<nostr::Keys, std::string> keys() const;

  base::SecretText private_key_;
  std::vector<std::string> relays_;
  NostrOptions options_;
  gateway::Lifecycle life_;
  std::shared_ptr<NostrSeen> seen_;
};

}  // namespace kestovan::channels
