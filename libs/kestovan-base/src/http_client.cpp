#include "kestovan/base/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/foreign_jobs.hpp"

namespace kestovan::base {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes buffered for a slow stream reader before the transfer is paused.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;

// curl sends a request body through its upload buffer, 64 KiB unless told otherwise, and goes
// back to the transfer loop's poll between two fills of it. A body up to curl's largest buffer
// goes out in one fill.
constexpr std::size_t kDefaultUploadBuffer = 64 * 1024;
constexpr std::size_t kMaxUploadBuffer = 2 * 1024 * 1024;

// A completion handler taken out of Asio's type system, so the transfer engine can hold it and
// complete it from its own thread. CurlCompletion is always posted to the handler's executor, with
// outstanding work tracked so an io_context does not run dry while a request is in flight.
// From its start it holds a ticket on that context: a context stopped and destroyed while the
// transfer is in flight calls `abort`, which ends the transfer, and its destruction waits until
// the handler has been posted (then dropped with the context's queue) and the work let go.
template <class R>
class CurlCompletion {
 public:
  CurlCompletion() = default;
  template <class Handler>
  CurlCompletion(Handler&& handler, std::function<void()> abort)
      : ex_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        fn_(std::forward<Handler>(handler)) {
    ticket_ = ForeignJobs::begin(asio::query(ex_, asio::execution::context), std::move(abort));
  }
  CurlCompletion(CurlCompletion&& other) noexcept { *this = std::move(other); }
  // What refers to the context goes before the ticket that keeps the context alive.
  CurlCompletion& operator=(CurlCompletion&& other) noexcept {
    if (this != &other) {
      fn_ = std::exchange(other.fn_, nullptr);
      slot_ = std::exchange(other.slot_, {});
      ex_ = std::exchange(other.ex_, asio::any_io_executor());
      ticket_ = std::move(other.ticket_);
    }
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  asio::cancellation_slot slot() const { return slot_; }

  void complete(R result) {
    if (!fn_) return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    auto slot = slot_;
    slot_ = {};
    // Once the handler has run, its owner may stop and destroy the context at once, while
    // this thread still lets go of the work count: the ticket holds the destruction back
    // until then. Declared first, it is released last.
    auto ticket = std::move(ticket_);
    auto ex = std::exchange(ex_, asio::any_io_executor());
    // A continuation: completed from a thread of the handler's own context (a chunk that was
    // already there), it runs there next instead of waking another thread; from the transfer
    // thread it is an ordinary post.
    asio::defer(ex, [fn = std::move(fn), slot, result = std::move(result)]() mutable {
      if (slot.is_connected()) slot.clear();
      fn(std::move(result));
    });
  }

 private:
  std::shared_ptr<void> ticket_;
  asio::any_io_executor ex_;
  asio::cancellation_slot slot_;
  std::move_only_function<void(R)> fn_;
};

std::optional<std::string_view> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// A header that would break the request's framing or smuggle in another header.
bool malformed_header(const HttpHeader& h) {
  return has_line_break(h.name) || has_line_break(h.value) || h.name.find(':') != std::string::npos;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool parse_length(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "::ADDR:" for CURLOPT_CONNECT_TO: any host and port of this request goes to ADDR at the URL's
// port. Only IP literals are taken, so curl has nothing to resolve.
std::optional<std::string> connect_to_entry(std::string_view address) {
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  std::string text(address);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return "::" + text + ":";
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return "::[" + text + "]:";
  return std::nullopt;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Transport;
  }
}

}  // namespace

namespace detail {

using ChunkResult = std::expected<std::optional<std::string>, HttpError>;
using HeadResult = std::expected<std::shared_ptr<Transfer>, HttpError>;

struct Transfer : std::enable_shared_from_this<Transfer> {
  enum class Mode { Buffered, Stream };

  Mode mode = Mode::Buffered;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow_redirects = true;
  bool head_only = false;
  std::optional<std::uint64_t> max_body;

  // Engine thread only.
  std::uint64_t body_bytes = 0;
  // Why a callback stopped the transfer; reported instead of curl's write error.
  std::optional<HttpError> abort_error;
  std::optional<Clock::time_point> header_deadline;
  std::optional<std::chrono::milliseconds> idle_timeout;
  Clock::time_point last_activity = Clock::now();
  bool headers_complete = false;
  bool ever_paused = false;
  // Head (in buffered mode the body too). The engine writes it only until a stream publishes
  // its head (a step taken under mu); from then on it is read-only and the reader needs no lock.
  HttpResponse response;

  std::atomic<bool> cancel_requested{false};

  std::mutex mu;  // guards everything below
  bool head_published = false;
  bool finished = false;
  bool paused = false;
  std::optional<HttpError> error;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  CurlCompletion<HttpResult> on_done;
  CurlCompletion<HeadResult> on_head;
  CurlCompletion<ChunkResult> on_chunk;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  // Engine thread. False when the body would pass the cap; the transfer is then stopped.
  bool admit_body(std::uint64_t more, bool declared) {
    std::uint64_t size = declared ? more : body_bytes + more;
    if (!declared) body_bytes = size;
    if (!max_body || size <= *max_body) return true;
    abort_error = HttpError{
        HttpErrorKind::TooLarge,
        "response too large: " + std::to_string(size) + " bytes (max " + std::to_string(*max_body) + ")", size};
    return false;
  }

  // Caller holds mu. Streams expose the head once it is final.
  void publish_head_locked() {
    if (head_published || mode != Mode::Stream) return;
    head_published = true;
    if (response.reason.empty()) response.reason = std::string(http_reason_phrase(response.status));
    on_head.complete(shared_from_this());
  }
};

}  // namespace detail

using detail::Transfer;

namespace {

class Engine {
 public:
  static Engine& instance() {
    static Engine engine;
    return engine;
  }

  bool ok() const { return multi_ != nullptr; }

  void submit(std::shared_ptr<Transfer> t) { push({Command::Add, std::move(t)}); }
  void cancel(const std::shared_ptr<Transfer>& t) {
    t->cancel_requested = true;
    push({Command::Cancel, t});
  }
  void resume(std::shared_ptr<Transfer> t) { push({Command::Resume, std::move(t)}); }

  // A handle for a new transfer: one an earlier transfer let go of when there is one, so a
  // request does not set up and tear down curl's per-handle state and buffers every time.
  CURL* take_easy() {
    {
      std::lock_guard lock(idle_mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    if (multi_) wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // Transfers still pending at exit are cancelled: every handler they hold keeps a ticket
    // on its context, so that context is still there to be posted to, and its destruction
    // would otherwise wait for them for ever.
    for (auto& c : commands_) {
      if (c.kind == Command::Add) finish_unstarted(c.transfer);
    }
    commands_.clear();
    std::vector<std::shared_ptr<Transfer>> pending;
    for (auto& [easy, t] : active_) pending.push_back(t);
    for (auto& t : pending) finish(t, HttpError{HttpErrorKind::Cancelled, "request cancelled"});
    for (CURL* e : idle_) curl_easy_cleanup(e);
    idle_.clear();
    if (multi_) curl_multi_cleanup(multi_);
  }

 private:
  struct Command {
    enum Kind { Add, Cancel, Resume } kind;
    std::shared_ptr<Transfer> transfer;
  };

  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  void push(Command c) {
    bool first;
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(c));
      // One wake-up covers every command queued before the engine takes them.
      first = !wake_pending_;
      wake_pending_ = true;
    }
    if (first) wake();
  }

  // An eventfd is lighter to signal than curl's own wake-up socket pair (no socket buffer
  // per signal); that pair serves when no eventfd could be had.
  void wake() {
    if (wake_fd_ < 0) {
      curl_multi_wakeup(multi_);
      return;
    }
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // `status` is curl's final response code, taken only while the head is still unpublished:
  // once a stream's head is out its reader may look at it at any time.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> err, long status = 0) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    // Only a handle whose transfer ran its normal course goes back for reuse: one cut short
    // (cancelled, failed, timed out) or ever paused may hold state of that transfer.
    CURL* easy = std::exchange(t->easy, nullptr);
    if (!err && !t->ever_paused)
      release_easy(easy);
    else
      curl_easy_cleanup(easy);
    if (t->header_list) {
      curl_slist_free_all(t->header_list);
      t->header_list = nullptr;
    }
    if (t->connect_to) {
      curl_slist_free_all(t->connect_to);
      t->connect_to = nullptr;
    }
    std::lock_guard lock(t->mu);
    if (!t->head_published && status > 0) t->response.status = static_cast<std::uint16_t>(status);
    t->finished = true;
    t->error = err;
    if (t->mode == Transfer::Mode::Buffered) {
      if (err) {
        t->on_done.complete(std::unexpected(*err));
      } else {
        t->response.reason = std::string(http_reason_phrase(t->response.status));
        t->on_done.complete(std::move(t->response));
      }
      return;
    }
    if (!t->head_published) {
      if (err) {
        t->head_published = true;
        t->on_head.complete(std::unexpected(*err));
        return;
      }
      t->publish_head_locked();
    }
    if (t->on_chunk) {
      if (err)
        t->on_chunk.complete(std::unexpected(*err));
      else
        t->on_chunk.complete(std::optional<std::string>{});
    }
  }

  static HttpError error_of(CURLcode code, const Transfer& t) {
    if (t.cancel_requested) return {HttpErrorKind::Cancelled, "request cancelled"};
    if (t.abort_error) return *t.abort_error;
    std::string msg = curl_easy_strerror(code);
    std::string_view detail(t.errbuf);
    if (!detail.empty() && detail != msg) {
      msg += ": ";
      msg += trim_ws(detail);
    }
    return {kind_of(code), std::move(msg)};
  }

  void run() {
    for (;;) {
      std::vector<Command> commands;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        commands.swap(commands_);
        wake_pending_ = false;
      }
      for (auto& c : commands) {
        auto& t = c.transfer;
        switch (c.kind) {
          case Command::Add:
            if (t->cancel_requested) {
              finish_unstarted(t);
              break;
            }
            t->last_activity = Clock::now();
            active_.emplace(t->easy, t);
            curl_multi_add_handle(multi_, t->easy);
            break;
          case Command::Cancel:
            if (t->easy && active_.contains(t->easy))
              finish(t, HttpError{HttpErrorKind::Cancelled, "request cancelled"});
            break;
          case Command::Resume:
            if (t->easy && active_.contains(t->easy)) {
              t->last_activity = Clock::now();
              // Unpausing hands the held data over at once; a refusal there (the body cap)
              // ends the transfer here, or curl would finish it as if nothing happened.
              if (CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT); rc != CURLE_OK || t->abort_error)
                finish(t, error_of(rc == CURLE_OK ? CURLE_WRITE_ERROR : rc, *t));
            }
            break;
        }
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        CURLcode code = msg->data.result;
        if (code == CURLE_OK && !t->abort_error) {
          long status = 0;
          curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
          finish(t, std::nullopt, status);
        } else {
          finish(t, error_of(code, *t));
        }
      }

      check_deadlines();

      long hint = -1;
      curl_multi_timeout(multi_, &hint);
      int wait_ms = 1000;
      if (hint >= 0 && hint < wait_ms) wait_ms = static_cast<int>(hint);
      if (!active_.empty() && wait_ms > 50) wait_ms = 50;
      int numfds = 0;
      curl_waitfd wake_wait{wake_fd_, CURL_WAIT_POLLIN, 0};
      const bool own_wake = wake_fd_ >= 0;
      curl_multi_poll(multi_, own_wake ? &wake_wait : nullptr, own_wake ? 1u : 0u, wait_ms, &numfds);
      // Drained before the commands are taken at the top of the loop: a command queued after
      // that signals afresh, so none is left waiting for a poll's time-out.
      if (own_wake && (wake_wait.revents & CURL_WAIT_POLLIN)) {
        std::uint64_t count = 0;
        while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
      }
    }
  }

  // Engine thread, once the handle is out of the multi. Reset to its defaults it keeps only
  // what curl keeps across a reset (its buffers among it); no option of the last request stays.
  void release_easy(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(idle_mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  void finish_unstarted(const std::shared_ptr<Transfer>& t) {
    active_.emplace(t->easy, t);
    curl_multi_add_handle(multi_, t->easy);
    finish(t, HttpError{HttpErrorKind::Cancelled, "request cancelled"});
  }

  void check_deadlines() {
    auto now = Clock::now();
    std::vector<std::pair<std::shared_ptr<Transfer>, std::string>> expired;
    for (auto& [easy, t] : active_) {
      if (!t->headers_complete && t->header_deadline && now >= *t->header_deadline) {
        expired.emplace_back(t, "timed out waiting for response headers");
      } else if (t->headers_complete && t->idle_timeout) {
        bool paused;
        {
          std::lock_guard lock(t->mu);
          paused = t->paused;
        }
        if (!paused && now - t->last_activity >= *t->idle_timeout)
          expired.emplace_back(t, "timed out reading response body");
      }
    }
    for (auto& [t, why] : expired) finish(t, HttpError{HttpErrorKind::Timeout, why});
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Command> commands_;
  bool wake_pending_ = false;  // guarded by mu_: a wake-up was signalled and commands not yet taken
  bool stop_ = false;
  int wake_fd_ = -1;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // Handles of finished transfers, ready for the next ones.
  static constexpr std::size_t kMaxIdleHandles = 16;
  std::mutex idle_mu_;
  std::vector<CURL*> idle_;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * n;
  if (t->mode == Transfer::Mode::Stream) {
    // Trailers after a published head are not part of it: the reader owns the head now.
    std::lock_guard lock(t->mu);
    if (t->head_published) return total;
  }
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->headers_complete = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      unsigned status = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') break;
        status = status * 10 + static_cast<unsigned>(c - '0');
      }
      t->response.status = static_cast<std::uint16_t>(status);
    }
    return total;
  }
  if (line.empty()) {
    auto s = t->response.status;
    bool redirect = t->follow_redirects && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                    find_header(t->response.headers, "location").has_value();
    if (s >= 200 && !redirect) {
      if (!t->head_only && t->max_body) {
        auto declared = find_header(t->response.headers, "content-length");
        std::uint64_t length = 0;
        if (declared && parse_length(*declared, length) && !t->admit_body(length, true)) return 0;
      }
      t->headers_complete = true;
      t->last_activity = Clock::now();
      std::lock_guard lock(t->mu);
      t->publish_head_locked();
    }
    return total;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim_ws(line.substr(0, colon))),
                                     std::string(trim_ws(line.substr(colon + 1))));
  }
  return total;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * n;
  t->last_activity = Clock::now();
  if (t->cancel_requested) return 0;
  if (!t->admit_body(total, false)) return 0;
  if (t->mode == Transfer::Mode::Buffered) {
    t->response.body.append(data, total);
    return total;
  }
  std::lock_guard lock(t->mu);
  t->headers_complete = true;
  t->publish_head_locked();
  if (t->on_chunk) {
    t->on_chunk.complete(std::optional<std::string>(std::string(data, total)));
    return total;
  }
  if (t->queued >= kMaxQueuedBytes) {
    t->paused = true;
    t->ever_paused = true;
    t->body_bytes -= total;  // curl hands these bytes again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(data, total);
  t->queued += total;
  return total;
}

void on_cancel(asio::cancellation_slot slot, const std::shared_ptr<Transfer>& t) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
    if (auto tr = weak.lock()) Engine::instance().cancel(tr);
  });
}

// What a completion's context runs when it is destroyed before the transfer ends: the
// transfer is cancelled, so the context waits for one post instead of the server.
std::function<void()> abort_for(const std::shared_ptr<Transfer>& t) {
  return [weak = std::weak_ptr<Transfer>(t)] {
    if (auto tr = weak.lock()) Engine::instance().cancel(tr);
  };
}

}  // namespace

std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- HttpRequest / HttpResponse ---------------------------------------------------------------

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post_json(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

HttpRequest& HttpRequest::header(std::string name, std::string value, bool sensitive) {
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

// ---- HttpClient -------------------------------------------------------------------------------

struct HttpClient::Impl {
  HttpClientOptions options;
};

HttpClient::HttpClient() : impl_(std::make_shared<const Impl>()) {}
HttpClient::HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  if (!Engine::instance().ok())
    return std::unexpected(HttpError{HttpErrorKind::Transport, "failed to start the HTTP transfer engine"});
  if (has_line_break(options.user_agent))
    return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid user agent"});
  for (const auto& h : options.default_headers) {
    if (malformed_header(h)) return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid default header"});
  }
  return HttpClient(std::make_shared<const Impl>(Impl{std::move(options)}));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

std::expected<std::shared_ptr<Transfer>, HttpError> make_transfer(const HttpClientOptions& o, HttpRequest req,
                                                                  Transfer::Mode mode) {
  if (!Engine::instance().ok())
    return std::unexpected(HttpError{HttpErrorKind::Transport, "failed to start the HTTP transfer engine"});
  if (req.url.empty() || has_line_break(req.url))
    return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid URL"});
  if (req.method.empty() || has_line_break(req.method) || req.method.find(' ') != std::string::npos)
    return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid method"});
  for (const auto& h : req.headers) {
    if (h.name.empty() || malformed_header(h))
      return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid header"});
  }

  auto t = std::make_shared<Transfer>();
  t->mode = mode;
  t->url = std::move(req.url);
  t->request_body = std::move(req.body);
  t->follow_redirects = req.follow_redirects.value_or(o.follow_redirects);
  t->head_only = req.method == "HEAD";
  t->max_body = req.max_body_bytes;
  if (req.connect_address) {
    auto entry = connect_to_entry(*req.connect_address);
    if (!entry) return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, "invalid connect address"});
    t->connect_to = curl_slist_append(nullptr, entry->c_str());
  }
  t->easy = Engine::instance().take_easy();
  if (!t->easy) return std::unexpected(HttpError{HttpErrorKind::Transport, "failed to create transfer"});
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  auto total = req.timeout ? req.timeout : o.request_timeout;
  if (total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  if (o.header_timeout) t->header_deadline = Clock::now() + *o.header_timeout;
  t->idle_timeout = o.body_idle_timeout;
  if (o.proxy) curl_easy_setopt(e, CURLOPT_PROXY, o.proxy->c_str());
  if (o.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, o.no_proxy->c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.verify_tls ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.verify_tls ? 2L : 0L);
  if (o.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
  if (t->connect_to) {
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
    // A proxy would resolve the name itself; the vetted address is reached directly.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    if (t->request_body.size() > kDefaultUploadBuffer)
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                       static_cast<long>(std::min(t->request_body.size(), kMaxUploadBuffer)));
  }

  auto add_header = [&](const std::string& name, const std::string& value) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  };
  for (const auto& h : o.default_headers) add_header(h.name, h.value);
  for (const auto& h : req.headers) add_header(h.name, h.value);
  // No "Expect: 100-continue" round trip for large bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  return t;
}

}  // namespace

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  auto made = make_transfer(impl_->options, std::move(request), Transfer::Mode::Buffered);
  if (!made) co_return std::unexpected(made.error());
  auto t = std::move(*made);
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto initiate = [t](auto handler) {
    t->on_done = CurlCompletion<HttpResult>(std::move(handler), abort_for(t));
    on_cancel(t->on_done.slot(), t);
    Engine::instance().submit(t);
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(initiate, asio::use_awaitable);
  co_return result;
}

asio::awaitable<std::expected<HttpStream, HttpError>> HttpClient::open(HttpRequest request) const {
  auto made = make_transfer(impl_->options, std::move(request), Transfer::Mode::Stream);
  if (!made) co_return std::unexpected(made.error());
  auto t = std::move(*made);
  auto initiate = [t](auto handler) {
    t->on_head = CurlCompletion<detail::HeadResult>(std::move(handler), abort_for(t));
    on_cancel(t->on_head.slot(), t);
    Engine::instance().submit(t);
  };
  auto head = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::HeadResult)>(
      initiate, asio::use_awaitable);
  if (!head) co_return std::unexpected(head.error());
  co_return HttpStream(std::move(*head));
}

asio::awaitable<HttpResult> HttpClient::send_streaming(HttpRequest request,
                                                       std::function<bool(std::string_view)> on_chunk) const {
  auto opened = co_await open(std::move(request));
  if (!opened) co_return std::unexpected(opened.error());
  HttpStream stream = std::move(*opened);
  HttpResponse head;
  head.status = stream.status();
  head.reason = stream.reason();
  head.headers = stream.headers();
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    if (on_chunk && !on_chunk(**chunk)) {
      stream.cancel();
      break;
    }
  }
  co_return head;
}

// ---- HttpStream -------------------------------------------------------------------------------

HttpStream::HttpStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
HttpStream::~HttpStream() { cancel(); }

std::uint16_t HttpStream::status() const { return transfer_->response.status; }
const std::string& HttpStream::reason() const { return transfer_->response.reason; }
const std::vector<std::pair<std::string, std::string>>& HttpStream::headers() const {
  return transfer_->response.headers;
}
std::optional<std::string_view> HttpStream::header(std::string_view name) const {
  return find_header(transfer_->response.headers, name);
}

void HttpStream::cancel() {
  if (!transfer_) return;
  bool finished;
  {
    std::lock_guard lock(transfer_->mu);
    finished = transfer_->finished;
  }
  if (!finished && !transfer_->cancel_requested) Engine::instance().cancel(transfer_);
}

namespace {

// A piece already queued, or the end already reached, taken without waiting; nothing when the
// reader has to wait for the transfer.
std::optional<detail::ChunkResult> take_ready(const std::shared_ptr<Transfer>& t) {
  std::unique_lock lock(t->mu);
  if (!t->chunks.empty()) {
    std::string chunk = std::move(t->chunks.front());
    t->chunks.pop_front();
    t->queued -= chunk.size();
    bool resume = t->paused && t->queued < kMaxQueuedBytes / 2;
    if (resume) t->paused = false;
    lock.unlock();
    if (resume) Engine::instance().resume(t);
    return std::optional<std::string>(std::move(chunk));
  }
  if (!t->finished) return std::nullopt;
  if (t->error) return std::unexpected(*t->error);
  return std::optional<std::string>{};
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> HttpStream::next_chunk() {
  auto t = transfer_;
  if (!t) co_return std::optional<std::string>{};
  // A piece that is there already goes to the reader at once, with no trip through its
  // executor and no completion to set up.
  if (auto ready = take_ready(t)) co_return std::move(*ready);
  auto initiate = [t](auto handler) {
    CurlCompletion<detail::ChunkResult> done(std::move(handler), abort_for(t));
    std::unique_lock lock(t->mu);
    if (!t->chunks.empty() || t->finished) {
      // Came in between the first look and this one.
      lock.unlock();
      done.complete(*take_ready(t));
      return;
    }
    bool resume = t->paused;
    t->paused = false;
    t->on_chunk = std::move(done);
    on_cancel(t->on_chunk.slot(), t);
    lock.unlock();
    if (resume) Engine::instance().resume(t);
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::ChunkResult)>(
      initiate, asio::use_awaitable);
  co_return result;
}

asio::awaitable<std::expected<std::string, HttpError>> HttpStream::read_all() {
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return body;
    // A body that came in one piece is taken as it is.
    if (body.empty())
      body = std::move(**chunk);
    else
      body += **chunk;
  }
}

}  // namespace kestovan::base
