#include "kestovan/runtime/llm/llm_driver.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::llm {

namespace asio = boost::asio;

// ---- CompletionResponse ----------------------------------------------------------------------

bool CompletionResponse::has_any_content() const {
  using B = types::ContentBlock;
  for (const auto& block : content) {
    if (auto* t = block.get_if<B::Text>()) {
      if (!t->text.empty()) return true;
    } else if (auto* th = block.get_if<B::Thinking>()) {
      if (!th->thinking.empty()) return true;
    } else if (block.get_if<B::Image>() || block.get_if<B::ToolUse>()) {
      return true;
    }
  }
  return false;
}

std::string CompletionResponse::text() const {
  std::string out;
  for (const auto& block : content) {
    if (auto* t = block.get_if<types::ContentBlock::Text>()) out += t->text;
  }
  return out;
}

// ---- LlmError --------------------------------------------------------------------------------

LlmError LlmError::http(std::string m) { return {Kind::Http, 0, std::move(m), 0}; }
LlmError LlmError::api(std::uint16_t s, std::string m) { return {Kind::Api, s, std::move(m), 0}; }
LlmError LlmError::rate_limited(std::uint64_t ms) { return {Kind::RateLimited, 0, {}, ms}; }
LlmError LlmError::parse(std::string m) { return {Kind::Parse, 0, std::move(m), 0}; }
LlmError LlmError::missing_api_key(std::string m) { return {Kind::MissingApiKey, 0, std::move(m), 0}; }
LlmError LlmError::overloaded(std::uint64_t ms) { return {Kind::Overloaded, 0, {}, ms}; }
LlmError LlmError::authentication_failed(std::string m) {
  return {Kind::AuthenticationFailed, 0, std::move(m), 0};
}
LlmError LlmError::model_not_found(std::string m) { return {Kind::ModelNotFound, 0, std::move(m), 0}; }

std::string LlmError::to_string() const {
  switch (kind) {
    case Kind::Http: return fmt::format("HTTP error: {}", message);
    case Kind::Api: return fmt::format("API error ({}): {}", status, message);
    case Kind::RateLimited: return fmt::format("Rate limited, retry after {}ms", retry_after_ms);
    case Kind::Parse: return fmt::format("Parse error: {}", message);
    case Kind::MissingApiKey: return fmt::format("Missing API key: {}", message);
    case Kind::Overloaded: return fmt::format("Model overloaded, retry after {}ms", retry_after_ms);
    case Kind::AuthenticationFailed: return fmt::format("Authentication failed: {}", message);
    case Kind::ModelNotFound: return fmt::format("Model not found: {}", message);
  }
  return message;
}

std::string_view safe_truncate_str(std::string_view text, std::size_t max_bytes) {
  return base::utf8::truncate(text, max_bytes);
}

// ---- stream channel --------------------------------------------------------------------------

namespace {

// A waiting coroutine's handler, completed later (possibly from another thread) by posting
// to its own executor.
template <class R>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  explicit Waiter(Handler&& h)
      : ex_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        fn_(std::forward<Handler>(h)) {}
  explicit operator bool() const { return static_cast<bool>(fn_); }
  void complete(R r) {
    if (!fn_) return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    auto ex = std::move(ex_);
    asio::post(ex, [fn = std::move(fn), r = std::move(r)]() mutable { fn(std::move(r)); });
  }

 private:
  asio::any_io_executor ex_;
  std::move_only_function<void(R)> fn_;
};

}  // namespace

namespace detail {

struct StreamChannel {
  std::mutex mu;
  std::size_t capacity = 1;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::deque<StreamEvent> buffer;
  Waiter<std::optional<StreamEvent>> receiver;
  std::deque<std::pair<StreamEvent, Waiter<bool>>> blocked;

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mu);
    if (--senders == 0 && buffer.empty() && receiver) receiver.complete(std::nullopt);
  }
  void drop_receiver() {
    std::lock_guard lock(mu);
    receiver_alive = false;
    buffer.clear();
    for (auto& [ev, w] : blocked) w.complete(false);
    blocked.clear();
  }
};

}  // namespace detail

StreamSender::StreamSender(std::shared_ptr<detail::StreamChannel> ch) : ch_(std::move(ch)) {
  if (ch_) ch_->add_sender();
}
StreamSender::StreamSender(const StreamSender& other) : ch_(other.ch_) {
  if (ch_) ch_->add_sender();
}
StreamSender::StreamSender(StreamSender&& other) noexcept : ch_(std::move(other.ch_)) {}
StreamSender& StreamSender::operator=(StreamSender other) noexcept {
  reset();
  ch_ = std::move(other.ch_);
  return *this;
}
StreamSender::~StreamSender() { reset(); }

void StreamSender::reset() {
  if (ch_) {
    ch_->drop_sender();
    ch_.reset();
  }
}

bool StreamSender::is_closed() const {
  if (!ch_) return true;
  std::lock_guard lock(ch_->mu);
  return !ch_->receiver_alive;
}

bool StreamSender::try_send(StreamEvent event) const {
  if (!ch_) return false;
  std::lock_guard lock(ch_->mu);
  if (!ch_->receiver_alive) return false;
  if (ch_->receiver) {
    ch_->receiver.complete(std::optional<StreamEvent>(std::move(event)));
    return true;
  }
  if (ch_->buffer.size() >= ch_->capacity) return false;
  ch_->buffer.push_back(std::move(event));
  return true;
}

asio::awaitable<bool> StreamSender::send(StreamEvent event) const {
  auto ch = ch_;
  if (!ch) co_return false;
  auto initiate = [ch, &event](auto handler) {
    Waiter<bool> done(std::move(handler));
    std::lock_guard lock(ch->mu);
    if (!ch->receiver_alive) {
      done.complete(false);
    } else if (ch->receiver) {
      ch->receiver.complete(std::optional<StreamEvent>(std::move(event)));
      done.complete(true);
    } else if (ch->buffer.size() < ch->capacity) {
      ch->buffer.push_back(std::move(event));
      done.complete(true);
    } else {
      ch->blocked.emplace_back(std::move(event), std::move(done));
    }
  };
  bool ok = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate,
                                                                                     asio::use_awaitable);
  co_return ok;
}

StreamReceiver::StreamReceiver(std::shared_ptr<detail::StreamChannel> ch) : ch_(std::move(ch)) {}
StreamReceiver& StreamReceiver::operator=(StreamReceiver&& other) noexcept {
  if (this != &other) {
    if (ch_) ch_->drop_receiver();
    ch_ = std::move(other.ch_);
  }
  return *this;
}
StreamReceiver::~StreamReceiver() {
  if (ch_) ch_->drop_receiver();
}

namespace {
// Caller holds the lock and the buffer is not empty.
StreamEvent pop_locked(detail::StreamChannel& ch) {
  StreamEvent ev = std::move(ch.buffer.front());
  ch.buffer.pop_front();
  if (!ch.blocked.empty()) {
    auto& [next, waiter] = ch.blocked.front();
    ch.buffer.push_back(std::move(next));
    waiter.complete(true);
    ch.blocked.pop_front();
  }
  return ev;
}
}  // namespace

std::optional<StreamEvent> StreamReceiver::try_receive() {
  if (!ch_) return std::nullopt;
  std::lock_guard lock(ch_->mu);
  if (ch_->buffer.empty()) return std::nullopt;
  return pop_locked(*ch_);
}

asio::awaitable<std::optional<StreamEvent>> StreamReceiver::receive() {
  auto ch = ch_;
  if (!ch) co_return std::nullopt;
  auto initiate = [ch](auto handler) {
    Waiter<std::optional<StreamEvent>> done(std::move(handler));
    std::lock_guard lock(ch->mu);
    if (!ch->buffer.empty()) {
      done.complete(pop_locked(*ch));
    } else if (ch->senders == 0) {
      done.complete(std::nullopt);
    } else {
      ch->receiver = std::move(done);
    }
  };
  auto ev = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<StreamEvent>)>(
      initiate, asio::use_awaitable);
  co_return ev;
}

std::pair<StreamSender, StreamReceiver> make_stream_channel(std::size_t capacity) {
  auto ch = std::make_shared<detail::StreamChannel>();
  ch->capacity = capacity == 0 ? 1 : capacity;
  return {StreamSender(ch), StreamReceiver(ch)};
}

// ---- default streaming -----------------------------------------------------------------------

asio::awaitable<LlmResult> LlmDriver::stream(CompletionRequest request, StreamSender tx) {
  auto result = co_await complete(std::move(request));
  if (!result) {
    tx.reset();
    co_return result;
  }
  // Events are built as named values: GCC 12 mishandles temporaries bound to references
  // inside a co_await expression.
  std::string text = result->text();
  if (!text.empty()) {
    StreamEvent delta = TextDelta{std::move(text)};
    co_await tx.send(std::move(delta));
  }
  StreamEvent done = ContentComplete{result->stop_reason, result->usage};
  co_await tx.send(std::move(done));
  tx.reset();
  co_return result;
}

}  // namespace kestovan::runtime::llm
