#pragma once
// One topic of an ntfy server: its server-sent events come in as messages, replies are
// published back to the topic.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "adapters/common/runtime.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

// Where an empty server URL points.
inline constexpr std::string_view kNtfyPublicServer = "https://ntfy.sh";

struct NtfyEvent {
  std::string id;
  std::string message;
  std::optional<std::string> title;
};

// Ids of the adapter's own publishes, so its subscription drops their echo. Bounded: the
// oldest id goes first.
class RecentIds {
 public:
  explicit RecentIds(std::size_t capacity = 256) : capacity_(capacity) {}
  void add(std::string id);
  // True (and forgets it) when `id` is one of ours.
  bool take(const std::string& id);

 private:
  std::mutex mu_;
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::set<std::string> ids_;
};

class NtfyAdapter : public ChannelAdapter {
 public:
  NtfyAdapter(std::string server_url, std::string topic, std::string token);

  std::string name() const override { return "ntfy"; }
  ChannelType channel_type() const override { return ChannelType::custom("ntfy"); }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser&) override { co_return ChannelResult<>{}; }
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // Publishes `text` to the topic, cut at 4096 bytes, one request per piece.
  boost::asio::awaitable<ChannelResult<>> publish(std::string text, std::optional<std::string> title);

  const std::string& server_url() const { return server_url_; }

  // One event's data: nothing unless it is a message event with a string id and a
  // non-empty message.
  static std::optional<NtfyEvent> parse_sse_data(std::string_view data);

 private:
  std::string server_url_;
  std::string topic_;
  base::SecretText token_;
  base::HttpClient http_;
  ShutdownSignal shutdown_;
  std::shared_ptr<RecentIds> own_ids_ = std::make_shared<RecentIds>();
};

}  // namespace kestovan::channels::adapters
