#pragma once
// Mail to agents and their answers back: unseen mail of the configured IMAP folders is
// polled at a fixed interval, replies go out by SMTP with the subject and In-Reply-To of the
// sender's latest message.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/common/runtime.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::adapters {

struct ReplyCtx {
  std::string subject;
  std::string message_id;
};

// The latest subject and Message-ID per sender address, written by the poll and read by
// replies. Bounded: the least recently written address goes first.
class ReplyContexts {
 public:
  explicit ReplyContexts(std::size_t capacity = 10000) : capacity_(capacity) {}
  void put(const std::string& address, ReplyCtx ctx);
  std::optional<ReplyCtx> get(const std::string& address) const;

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::map<std::string, std::pair<std::uint64_t, ReplyCtx>> entries_;
};

// Whole addresses compared ignoring case; an entry "@domain" admits that domain. An empty
// list admits everyone.
bool sender_allowed(const std::vector<std::string>& allowed, const std::string& address);

class EmailAdapter : public ChannelAdapter {
 public:
  EmailAdapter(std::string imap_host, std::uint16_t imap_port, std::string smtp_host, std::uint16_t smtp_port,
               std::string username, std::string password, std::uint64_t poll_interval_secs,
               std::vector<std::string> folders, std::vector<std::string> allowed_senders);

  std::string name() const override { return "email"; }
  ChannelType channel_type() const override { return ChannelType::Kind::Email; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override;
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override;
  boost::asio::awaitable<ChannelResult<>> stop() override;

  // The message `send` would submit for `text` to `to`, CRLF line ends; an error text for
  // a bad address. `date` is the Date header's value.
  std::expected<std::string, std::string> build_reply(const std::string& to, const std::string& text,
                                                      const std::string& date) const;
  std::shared_ptr<ReplyContexts> reply_contexts() const { return reply_ctx_; }

 private:
  std::string imap_host_;
  std::uint16_t imap_port_;
  std::string smtp_host_;
  std::uint16_t smtp_port_;
  std::string username_;
  base::SecretText password_;
  std::chrono::seconds poll_interval_;
  std::vector<std::string> folders_;
  std::vector<std::string> allowed_senders_;
  ShutdownSignal shutdown_;
  std::shared_ptr<ReplyContexts> reply_ctx_ = std::make_shared<ReplyContexts>();
};

}  // namespace kestovan::channels::adapters
