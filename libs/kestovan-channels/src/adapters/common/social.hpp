#pragma once
// What the social and forum adapters over HTTP (Reddit, Bluesky, Mastodon, Discourse, Gitter,
// LinkedIn) share beyond the common runtime: the settings tests tune (pauses, the clock that
// ages tokens, the hosts), clients whose requests all carry a time limit, form bodies, and the
// text of a refused request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/polling.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/secret.hpp"
#include "kestovan/base/watch.hpp"

namespace kestovan::channels::adapters::social {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct SocialOptions {
  // Every pause of an adapter: poll intervals, back-off, the gap between reply pieces.
  polling::Sleep sleep = polling::real_sleep();
  // The clock that ages tokens and sessions.
  SteadyClock now = [] { return std::chrono::steady_clock::now(); };
  // Replace the platform's fixed hosts (Reddit's, Gitter's and LinkedIn's).
  std::optional<std::string> api_base;
  std::optional<std::string> auth_base;    // Reddit's token host
  std::optional<std::string> stream_base;  // Gitter's streaming host
};

// The URL without its trailing "/" characters.
std::string trim_trailing_slashes(std::string url);

// A client for single requests: 10 s to connect, `limit` for the whole exchange.
base::HttpClient request_client(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                std::string user_agent = {});
// A client for streamed bodies: 10 s to connect, `head_limit` for the answer's head, and at
// most three minutes of silence inside the body (the platforms send keep-alives well within
// it), so a dead link shows as a read error instead of a wait without end.
base::HttpClient stream_client(std::chrono::milliseconds head_limit);

// "Authorization: Bearer <token>", marked sensitive so no log or error text shows it.
void add_bearer(base::HttpRequest& req, const base::SecretText& token);

// An application/x-www-form-urlencoded body of the fields, in order.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields);
// One form-encoded value.
std::string form_value(std::string_view text);

// "<label> 422 Unprocessable Entity: <body>".
std::string refused(std::string_view label, const base::HttpResponse& r);

// How a task's wait between two rounds ended.
enum class Waited {
  Passed,     // the time ran out; go on
  Signalled,  // the signal came during the wait (or its sender went): log shutting down, end
  Raised,     // the time ran out but the signal stands: end without that line
};
// Waits `d` unless the signal comes first.
boost::asio::awaitable<Waited> wait_round(const polling::Sleep& sleep, base::WatchReceiver<bool>& stop,
                                          std::chrono::milliseconds d);

// How reading a streamed body ended.
enum class StreamEnd {
  Stopped,  // the signal came (or its sender went)
  Failed,   // reading failed; `error` says why
  Ended,    // the server ended the body
  Closed,   // the line handler gave up (the bridge is gone)
};
struct StreamOutcome {
  StreamEnd end = StreamEnd::Ended;
  std::string error;
};
// Hands on one complete line (line feed and a carriage return before it removed); false ends
// the reading.
using LineHandler = std::function<boost::asio::awaitable<bool>(std::string line)>;
// Reads the body line by line, racing every chunk against the signal. A character cut between
// two chunks arrives whole; invalid UTF-8 becomes U+FFFD. A line past 1 MiB fails the read.
// Callers pass a named handler: a temporary inside the co_await expression is what g++ 12
// mishandles.
boost::asio::awaitable<StreamOutcome> read_stream_lines(base::HttpStream& stream, base::WatchReceiver<bool>& stop,
                                                        const LineHandler& on_line);

// True when `text` names the account as the platform writes a mention ("@kbot", "u/kbot"),
// ignoring ASCII case: for the bridge's group policy, such a message addresses the agent.
bool names_account(std::string_view text, std::string_view handle);

// The current UTC time as RFC 3339 with milliseconds and "Z" (2025-03-01T08:09:10.123Z).
std::string utc_stamp();

}  // namespace kestovan::channels::adapters::social
