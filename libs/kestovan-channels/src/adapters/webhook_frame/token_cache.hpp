#pragma once
// An adapter's access token (Teams, Google Chat, WeCom, Feishu): reused until 300 seconds
// before it expires, fetched by one caller at a time while the others wait for that fetch.
// No lock is held across the fetch itself (the fetch is time-limited by the adapter's
// client), so a slow platform never blocks a thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestovan/base/secret.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels::hooks {

inline constexpr std::chrono::seconds kTokenMargin{300};

struct FetchedToken {
  std::string value;
  std::chrono::seconds lifetime{0};
};

class TokenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<boost::asio::awaitable<ChannelResult<FetchedToken>>()>;

  explicit TokenCache(Clock clock = {});
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The cached token while it has more than the margin left, else the result of one
  // `fetch` shared by every caller waiting meanwhile. A failed fetch leaves the cache as
  // it was.
  boost::asio::awaitable<ChannelResult<std::string>> get(Fetch fetch);
  // Forgets the token (a platform refused it).
  void clear();

  struct Flight;

 private:
  Clock clock_;
  std::mutex mu_;
  std::optional<base::SecretText> token_;
  std::chrono::steady_clock::time_point expiry_{};
  std::shared_ptr<Flight> flight_;
};

}  // namespace kestovan::channels::hooks
