#include "adapters/common/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/channels/bridge/commands.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;

namespace {
// Builds the pair before the members, so both come from one channel.
std::pair<base::WatchSender<bool>, base::WatchReceiver<bool>> make_signal() { return base::watch_channel(false); }
}  // namespace

ShutdownSignal::ShutdownSignal() : ShutdownSignal(make_signal()) {}

bool stop_seen(const base::WatchReceiver<bool>& rx) { return rx.borrow(); }

asio::awaitable<void> wait_stopped(base::WatchReceiver<bool>& rx) {
  co_await rx.wait_for([](bool s) { return s; });
}

asio::awaitable<bool> sleep_unless_stopped(base::WatchReceiver<bool>& rx, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto elapsed = timer.async_wait(asio::use_awaitable);
  auto told = wait_stopped(rx);
  auto first = co_await (std::move(elapsed) || std::move(told));
  co_return first.index() == 0;
}

std::string reply_text(const ChannelContent& content, std::string_view placeholder) {
  if (const auto* t = std::get_if<content::Text>(&content)) return t->text;
  return std::string(placeholder);
}

ChannelContent slash_content(std::string text, bool strip_every_slash) {
  if (auto cmd = split_slash_command(text, strip_every_slash)) {
    return content::Command{.name = std::move(cmd->name), .args = std::move(cmd->args)};
  }
  return content::Text{std::move(text)};
}

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

std::string status_text(unsigned status) {
  auto reason = base::http_reason_phrase(static_cast<std::uint16_t>(status));
  auto out = std::to_string(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

std::chrono::milliseconds doubled(std::chrono::milliseconds current, std::chrono::milliseconds ceiling) {
  return std::min(current * 2, ceiling);
}

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  buffer_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    const auto lf = buffer_.find('\n', start);
    if (lf == std::string::npos) break;
    std::string_view line(buffer_.data() + start, lf - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(base::utf8::is_valid(line) ? std::string(line) : base::utf8::sanitize(line));
    start = lf + 1;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > max_line_) {
    overflowed_ = true;
    buffer_.clear();
  }
  return lines;
}

}  // namespace kestovan::channels::adapters
