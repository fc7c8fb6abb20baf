#include "adapters/webhook_frame/token_cache.hpp"

#include "kestovan/base/watch.hpp"

namespace kestovan::channels::hooks {

namespace asio = boost::asio;

using FlightResult = std::optional<ChannelResult<std::string>>;

struct TokenCache::Flight {
  base::WatchSender<FlightResult> done = base::watch_channel<FlightResult>(std::nullopt).first;
};

TokenCache::TokenCache(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

TokenCache::~TokenCache() = default;

void TokenCache::clear() {
  std::lock_guard lock(mu_);
  token_.reset();
}

asio::awaitable<ChannelResult<std::string>> TokenCache::get(Fetch fetch) {
  std::shared_ptr<Flight> mine;
  std::optional<base::WatchReceiver<FlightResult>> waiting;
  {
    std::lock_guard lock(mu_);
    if (token_ && clock_() + kTokenMargin < expiry_) co_return token_->value();
    if (flight_) {
      waiting.emplace(flight_->done.subscribe());
    } else {
      flight_ = std::make_shared<Flight>();
      mine = flight_;
    }
  }
  if (waiting) {
    FlightResult r = co_await waiting->wait_for([](const FlightResult& v) { return v.has_value(); });
    if (!r) co_return std::unexpected(std::string("the access token request was abandoned"));
    co_return std::move(*r);
  }
  // Whatever happens to this fetch, the next caller must be able to start another.
  struct Release {
    TokenCache* cache;
    std::shared_ptr<Flight> flight;
    ~Release() {
      std::lock_guard lock(cache->mu_);
      if (cache->flight_ == flight) cache->flight_.reset();
    }
  } release{this, mine};
  auto got = co_await fetch();
  ChannelResult<std::string> result;
  {
    std::lock_guard lock(mu_);
    if (got) {
      token_.emplace(got->value);
      expiry_ = clock_() + got->lifetime;
      result = got->value;
    } else {
      result = std::unexpected(got.error());
    }
    flight_.reset();
  }
  if (got) {
    base::SecretText wipe(std::move(got->value));
  }
  mine->done.send(result);
  co_return result;
}

}  // namespace kestovan::channels::hooks
