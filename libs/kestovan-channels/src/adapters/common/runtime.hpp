#pragma once
// What the social, forum and socket adapters share: the shutdown signal their tasks watch,
// the slash rule for inbound text, a line reader for streamed bodies and sockets, and the
// small texts their log lines use.
//
// In adapter coroutines, values handed to a call inside a co_await expression are named
// locals first: g++ 12 destroys some temporaries there twice.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/watch.hpp"
#include "kestovan/channels/types/message.hpp"

namespace kestovan::channels::adapters {

// What replaces content that is not text in a reply.
inline constexpr std::string_view kUnsupportedContent = "(Unsupported content type)";

// The adapter keeps the sending side and one receiver of its own, so raising the signal
// always reaches someone; each task gets a receiver of its own. A task whose adapter went
// away without `stop` sees the signal as raised (every sender gone).
class ShutdownSignal {
 public:
  ShutdownSignal();
  void raise() const { tx_.send(true); }
  bool raised() const { return tx_.borrow(); }
  base::WatchReceiver<bool> subscribe() const { return tx_.subscribe(); }

 private:
  explicit ShutdownSignal(std::pair<base::WatchSender<bool>, base::WatchReceiver<bool>> ends)
      : tx_(std::move(ends.first)), own_(std::move(ends.second)) {}
  base::WatchSender<bool> tx_;
  base::WatchReceiver<bool> own_;
};

// True when the signal is raised.
bool stop_seen(const base::WatchReceiver<bool>& rx);
// Waits until the signal is raised (or every sender is gone).
boost::asio::awaitable<void> wait_stopped(base::WatchReceiver<bool>& rx);
// Sleeps `d` unless the signal comes first; true when the time ran out.
boost::asio::awaitable<bool> sleep_unless_stopped(base::WatchReceiver<bool>& rx, std::chrono::milliseconds d);

// The reply text of `content`: its text, or the placeholder for anything else.
std::string reply_text(const ChannelContent& content, std::string_view placeholder = kUnsupportedContent);

// "/name a b" becomes a command (every leading slash dropped when `strip_every_slash`,
// else only the first), anything else text.
ChannelContent slash_content(std::string text, bool strip_every_slash);

// "4s": a duration as whole seconds and the letter s.
std::string seconds_text(std::chrono::milliseconds d);
// "401 Unauthorized".
std::string status_text(unsigned status);

// The next doubled delay from `current`, at most `ceiling`.
std::chrono::milliseconds doubled(std::chrono::milliseconds current, std::chrono::milliseconds ceiling);

// Cuts bytes into lines at LF, dropping carriage returns at the line's end. Bytes are kept
// until their line is complete, so a character split between two chunks arrives whole;
// invalid UTF-8 in a finished line becomes U+FFFD.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = 1 << 20) : max_line_(max_line) {}
  // The lines completed by `chunk`, in order.
  std::vector<std::string> feed(std::string_view chunk);
  // True when a line ran past the limit without a line feed (the reader should give up).
  bool overflowed() const { return overflowed_; }
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::size_t max_line_;
  std::string buffer_;
  bool overflowed_ = false;
};

}  // namespace kestovan::channels::adapters
