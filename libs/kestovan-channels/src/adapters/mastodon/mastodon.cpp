#include "adapters/mastodon/mastodon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "adapters/builders.hpp"
#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kMastodonPieceBytes = 500;
constexpr auto kMastodonInterval = 5s;
constexpr auto kMastodonBackoffCeiling = 60s;
constexpr auto kMastodonStreamHead = 5s;
constexpr std::string_view kMastodonVisibility = "unlisted";

struct MastodonTask {
  std::string instance_url;
  base::SecretText token;
  base::HttpClient http;
  polling::Sleep sleep;
  base::WatchReceiver<bool> stop;
  base::ChannelSender<ChannelMessage> out;
  std::string own_id;
  // Mentions written before the adapter started are not answered.
  std::string started_at;
  // The newest notification handled, so a poll after the stream asks only for newer ones.
  std::optional<std::string> last_id;
};

bool mastodon_older_than_start(const json& n, const std::string& started_at) {
  auto at = polling::get_str(n, "created_at");
  return at && *at < started_at;
}

// Hands one notification of the stream or a poll to the bridge; false when the bridge is gone.
asio::awaitable<bool> deliver_mastodon(MastodonTask& t, const json& n) {
  if (auto id = polling::get_str(n, "id")) t.last_id = *id;
  if (mastodon_older_than_start(n, t.started_at)) co_return true;
  auto message = MastodonAdapter::parse_notification(n, t.own_id);
  if (!message) co_return true;
  ChannelMessage delivered = std::move(*message);
  co_return co_await t.out.send(std::move(delivered));
}

// Reads one open user stream; true when it is to be opened again.
asio::awaitable<bool> read_mastodon_stream(MastodonTask& t, base::HttpStream& stream) {
  std::string event;
  social::LineHandler on_line = [&t, &event](std::string line) -> asio::awaitable<bool> {
    if (line.starts_with("event: ")) {
      event = std::string(base::ascii_trim(std::string_view(line).substr(7)));
      co_return true;
    }
    if (!line.starts_with("data: ")) co_return true;
    const bool notification = event == "notification";
    event.clear();
    if (!notification) co_return true;
    auto n = json::parse(std::string_view(line).substr(6), nullptr, false);
    if (n.is_discarded()) co_return true;
    // The bridge gone means nobody reads what follows: the task ends.
    co_return co_await deliver_mastodon(t, n);
  };
  const auto outcome = co_await social::read_stream_lines(stream, t.stop, on_line);
  if (outcome.end == social::StreamEnd::Failed) log()->warn("Mastodon SSE stream error: {}", outcome.error);
  co_return outcome.end == social::StreamEnd::Failed || outcome.end == social::StreamEnd::Ended;
}

// One poll of the mention notifications; false when the bridge is gone.
asio::awaitable<bool> poll_mastodon(MastodonTask& t) {
  std::string url = t.instance_url + "/api/v1/notifications?types[]=mention&limit=30";
  if (t.last_id) url += "&since_id=" + social::form_value(*t.last_id);
  auto req = base::HttpRequest::get(std::move(url));
  social::add_bearer(req, t.token);
  auto res = co_await t.http.send(std::move(req));
  if (!res) {
    log()->warn("Mastodon: notification poll error: {}", res.error().message);
    co_return true;
  }
  if (!res->is_success()) {
    log()->warn("Mastodon: notification poll returned {}", polling::status_text(*res));
    co_return true;
  }
  auto list = json::parse(res->body, nullptr, false);
  if (!list.is_array()) list = json::array();
  // The server lists the newest first; they are handed on oldest first.
  std::optional<std::string> newest;
  if (!list.empty()) newest = polling::get_str(list.front(), "id");
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const bool accepted = co_await deliver_mastodon(t, *it);
    if (!accepted) co_return false;
  }
  if (newest) t.last_id = newest;
  co_return true;
}

asio::awaitable<void> run_mastodon(MastodonTask t) {
  auto stream_http = social::stream_client(kMastodonStreamHead);
  bool streaming = true;
  std::chrono::milliseconds backoff = 1s;
  for (;;) {
    const auto waited = co_await social::wait_round(t.sleep, t.stop, kMastodonInterval);
    if (waited == social::Waited::Signalled) log()->info("Mastodon adapter shutting down");
    if (waited != social::Waited::Passed) break;
    if (!streaming) {
      const bool accepted = co_await poll_mastodon(t);
      if (!accepted) co_return;
      backoff = 1s;
      continue;
    }
    auto req = base::HttpRequest::get(t.instance_url + "/api/v1/streaming/user");
    social::add_bearer(req, t.token);
    req.header("Accept", "text/event-stream");
    auto opened = co_await stream_http.open(std::move(req));
    if (!opened) {
      log()->warn("Mastodon SSE connection failed: {}, falling back to polling", opened.error().message);
      streaming = false;
    } else if (opened->status() < 200 || opened->status() >= 300) {
      log()->warn("Mastodon SSE: non-success status {}, falling back to polling", status_text(opened->status()));
      opened->cancel();
      streaming = false;
    } else {
      log()->info("Mastodon: connected to SSE stream");
      backoff = 1s;
      const bool again = co_await read_mastodon_stream(t, *opened);
      if (!again) co_return;
    }
    // The back-off may last a minute: a stop ends it at once.
    if (!co_await polling::pause_unless_stopped(t.sleep, t.stop, backoff)) {
      log()->info("Mastodon adapter shutting down");
      break;
    }
    backoff = doubled(backoff, kMastodonBackoffCeiling);
  }
  log()->info("Mastodon polling loop stopped");
}

// Named references Mastodon and common HTML write; the numeric forms cover everything else.
std::optional<char32_t> named_html_reference(std::string_view name) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"amp", U'&'},      {"lt", U'<'},       {"gt", U'>'},       {"quot", U'"'},     {"apos", U'\''},
      {"nbsp", 0xA0},     {"hellip", 0x2026}, {"mdash", 0x2014},  {"ndash", 0x2013},  {"lsquo", 0x2018},
      {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"laquo", 0xAB},    {"raquo", 0xBB},
      {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"euro", 0x20AC},   {"pound", 0xA3},
      {"middot", 0xB7},   {"bull", 0x2022},   {"deg", 0xB0},      {"times", 0xD7},    {"shy", 0xAD},
      {"zwj", 0x200D},    {"zwnj", 0x200C},   {"iexcl", 0xA1},    {"iquest", 0xBF},   {"sect", 0xA7},
  };
  for (const auto& [n, cp] : kNamed) {
    if (n == name) return cp;
  }
  return std::nullopt;
}

std::optional<char32_t> numeric_html_reference(std::string_view digits) {
  int base = 10;
  if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t cp = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  // What HTML maps a null, a surrogate or a number past Unicode to.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return char32_t{0xFFFD};
  return static_cast<char32_t>(cp);
}

}  // namespace

std::string decode_html_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const auto semi = text.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 32) {
      out += text[i++];
      continue;
    }
    const auto name = text.substr(i + 1, semi - i - 1);
    std::optional<char32_t> cp =
        name.starts_with('#') ? numeric_html_reference(name.substr(1)) : named_html_reference(name);
    if (!cp) {
      out += text[i++];
      continue;
    }
    base::utf8::append(out, *cp);
    i = semi + 1;
  }
  return out;
}

std::string MastodonAdapter::html_to_text(std::string_view html) {
  std::string plain;
  std::string tag;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
      tag.clear();
      continue;
    }
    if (in_tag) {
      if (c != '>') {
        tag += c;
        continue;
      }
      in_tag = false;
      const auto lower = base::ascii_lower(tag);
      if (lower.size() >= 2 && (lower.starts_with("br") || lower.starts_with("/p") || lower.starts_with("/div") ||
                                lower.starts_with("/li"))) {
        plain += '\n';
      }
      continue;
    }
    plain += c;
  }
  return std::string(base::ascii_trim(decode_html_references(plain)));
}

std::optional<ChannelMessage> MastodonAdapter::parse_notification(const json& n, const std::string& own_id) {
  if (!n.is_object() || polling::get_str(n, "type") != "mention") return std::nullopt;
  if (!n.contains("status") || !n.contains("account")) return std::nullopt;
  const json& status = n["status"];
  const json& account = n["account"];
  const std::string author = polling::str_or(account, "id", "");
  if (author == own_id) return std::nullopt;
  auto text = html_to_text(polling::str_or(status, "content", ""));
  if (text.empty()) return std::nullopt;
  const std::string username = polling::str_or(account, "username", "");
  const std::string status_id = polling::str_or(status, "id", "");

  ChannelMessage m;
  m.channel = ChannelType::custom("mastodon");
  m.platform_message_id = status_id;
  m.sender = ChannelUser{.platform_id = author,
                         .display_name = polling::str_or(account, "display_name", username),
                         .internal_user_id = std::nullopt};
  m.content = slash_content(std::move(text), true);
  m.timestamp = base::Timestamp::now();
  m.is_group = false;
  m.metadata["status_id"] = status_id;
  m.metadata["notification_id"] = polling::str_or(n, "id", "");
  m.metadata["acct"] = polling::str_or(account, "acct", "");
  m.metadata["visibility"] = polling::str_or(status, "visibility", "public");
  if (auto parent = polling::get_str(status, "in_reply_to_id")) {
    m.thread_id = *parent;
    m.metadata["in_reply_to_id"] = *parent;
  }
  return m;
}

MastodonAdapter::MastodonAdapter(std::string instance_url, std::string access_token, social::SocialOptions options)
    : instance_url_(social::trim_trailing_slashes(std::move(instance_url))),
      token_(std::move(access_token)),
      options_(std::move(options)),
      http_(social::request_client()) {}

asio::awaitable<ChannelResult<ChannelStream>> MastodonAdapter::start() {
  auto req = base::HttpRequest::get(instance_url_ + "/api/v1/accounts/verify_credentials");
  social::add_bearer(req, token_);
  auto res = co_await http_.send(std::move(req));
  if (!res) co_return std::unexpected(res.error().message);
  if (!res->is_success()) co_return std::unexpected(social::refused("Mastodon authentication failed", *res));
  std::string parse_error;
  auto me = polling::parse_json(res->body, &parse_error);
  if (!me) co_return std::unexpected(parse_error);
  std::string own_id = polling::str_or(*me, "id", "");
  log()->info("Mastodon adapter authenticated as @{} (id: {})", polling::str_or(*me, "username", "unknown"), own_id);

  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  MastodonTask task{.instance_url = instance_url_,
                    .token = token_,
                    .http = http_,
                    .sleep = options_.sleep,
                    .stop = shutdown_.subscribe(),
                    .out = std::move(tx),
                    .own_id = std::move(own_id),
                    .started_at = social::utc_stamp(),
                    .last_id = std::nullopt};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_mastodon(std::move(task)), asio::detached);
  co_return std::move(rx);
}

asio::awaitable<ChannelResult<>> MastodonAdapter::send(const ChannelUser&, ChannelContent content) {
  auto text = reply_text(content);
  std::string visibility(kMastodonVisibility);
  co_return co_await post_status(std::move(text), std::nullopt, std::move(visibility));
}

asio::awaitable<ChannelResult<>> MastodonAdapter::send_in_thread(const ChannelUser&, ChannelContent content,
                                                                 const std::string& thread_id) {
  auto text = reply_text(content);
  std::optional<std::string> reply_to = thread_id;
  std::string visibility(kMastodonVisibility);
  co_return co_await post_status(std::move(text), std::move(reply_to), std::move(visibility));
}

asio::awaitable<ChannelResult<>> MastodonAdapter::post_status(std::string text, std::optional<std::string> reply_to,
                                                              std::string visibility) {
  for (auto piece : split_message(text, kMastodonPieceBytes)) {
    std::vector<std::pair<std::string_view, std::string_view>> fields = {{"status", piece},
                                                                         {"visibility", visibility}};
    if (reply_to) fields.emplace_back("in_reply_to_id", *reply_to);
    base::HttpRequest req;
    req.method = "POST";
    req.url = instance_url_ + "/api/v1/statuses";
    req.body = social::form_body(fields);
    req.header("Content-Type", "application/x-www-form-urlencoded");
    social::add_bearer(req, token_);
    auto res = co_await http_.send(std::move(req));
    if (!res) co_return std::unexpected(res.error().message);
    if (!res->is_success()) co_return std::unexpected(social::refused("Mastodon post status error", *res));
    std::string parse_error;
    auto posted = polling::parse_json(res->body, &parse_error);
    if (!posted) co_return std::unexpected(parse_error);
    reply_to = polling::get_str(*posted, "id");
  }
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> MastodonAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_mastodon_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.mastodon;
  auto token = read(cfg.access_token_env, "Mastodon");
  if (!token || token->empty()) return std::nullopt;
  return BuiltAdapter{std::make_shared<adapters::MastodonAdapter>(cfg.instance_url, std::move(*token)),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
