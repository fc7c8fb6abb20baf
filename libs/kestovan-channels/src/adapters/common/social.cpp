#include "adapters/common/social.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapters/common/runtime.hpp"
#include "adapters/webhook_frame/frame.hpp"
#include "kestovan/base/ascii.hpp"

namespace kestovan::channels::adapters::social {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string trim_trailing_slashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

base::HttpClient request_client(std::chrono::milliseconds limit, std::string user_agent) {
  base::HttpClientOptions o;
  o.connect_timeout = 10s;
  o.request_timeout = limit;
  o.user_agent = std::move(user_agent);
  auto client = base::HttpClient::create(std::move(o));
  return client ? std::move(*client) : base::HttpClient();
}

base::HttpClient stream_client(std::chrono::milliseconds head_limit) {
  base::HttpClientOptions o;
  o.connect_timeout = 10s;
  o.header_timeout = head_limit;
  o.body_idle_timeout = 180s;
  auto client = base::HttpClient::create(std::move(o));
  return client ? std::move(*client) : base::HttpClient();
}

void add_bearer(base::HttpRequest& req, const base::SecretText& token) {
  req.header("Authorization", "Bearer " + token.value(), true);
}

std::string form_value(std::string_view text) { return hooks::url_encode(text); }

std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_value(name);
    out += '=';
    out += form_value(value);
  }
  return out;
}

std::string refused(std::string_view label, const base::HttpResponse& r) {
  std::string out(label);
  out += ' ';
  out += polling::status_text(r);
  out += ": ";
  out += r.body;
  return out;
}

asio::awaitable<Waited> wait_round(const polling::Sleep& sleep, base::WatchReceiver<bool>& stop,
                                   std::chrono::milliseconds d) {
  const bool passed = co_await polling::pause_unless_stopped(sleep, stop, d);
  if (!passed) co_return Waited::Signalled;
  if (stop.borrow()) co_return Waited::Raised;
  co_return Waited::Passed;
}

asio::awaitable<StreamOutcome> read_stream_lines(base::HttpStream& stream, base::WatchReceiver<bool>& stop,
                                                 const LineHandler& on_line) {
  using namespace asio::experimental::awaitable_operators;
  LineSplitter lines;
  for (;;) {
    auto chunk_wait = stream.next_chunk();
    auto stop_wait = wait_stopped(stop);
    auto first = co_await (std::move(chunk_wait) || std::move(stop_wait));
    if (first.index() == 1) co_return StreamOutcome{StreamEnd::Stopped, {}};
    auto chunk = std::get<0>(std::move(first));
    if (!chunk) co_return StreamOutcome{StreamEnd::Failed, chunk.error().message};
    if (!*chunk) co_return StreamOutcome{StreamEnd::Ended, {}};
    for (auto& line : lines.feed(**chunk)) {
      const bool more = co_await on_line(std::move(line));
      if (!more) co_return StreamOutcome{StreamEnd::Closed, {}};
    }
    if (lines.overflowed()) co_return StreamOutcome{StreamEnd::Failed, "line too long"};
  }
}

bool names_account(std::string_view text, std::string_view handle) {
  return !handle.empty() && base::ascii_lower(text).find(base::ascii_lower(handle)) != std::string::npos;
}

std::string utc_stamp() { return polling::rfc3339_now(); }

}  // namespace kestovan::channels::adapters::social
