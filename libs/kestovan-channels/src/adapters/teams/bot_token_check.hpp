#pragma once
// The Bot Framework's proof on every activity it posts: an RS256 JSON Web Token in the
// Authorization header, signed with one of the keys the Bot Framework publishes (found
// through its OpenID metadata), issued by the Bot Framework for this bot's app id.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/channels/bridge/adapter.hpp"

namespace kestovan::channels {

inline constexpr std::string_view kBotFrameworkIssuer = "https://api.botframework.com";

// Whether `signature` is the RSA-SHA256 signature of `data` under the key (n, e as big-endian
// bytes).
bool rs256_verify(std::string_view n, std::string_view e, std::string_view data, std::string_view signature);

class BotTokenCheck {
 public:
  BotTokenCheck(base::HttpClient client, std::string openid_url, std::string app_id);

  // Nothing when the header proves the request; else why not (for the debug log).
  boost::asio::awaitable<std::optional<std::string>> check(std::string_view authorization);

  std::chrono::seconds clock_skew{300};

 private:
  struct Key {
    std::string n, e;
  };
  boost::asio::awaitable<ChannelResult<>> refresh_keys();

  base::HttpClient client_;
  std::string openid_url_;
  std::string app_id_;
  std::mutex mu_;
  std::map<std::string, Key> keys_;
  std::chrono::steady_clock::time_point fetched_{};
};

}  // namespace kestovan::channels
