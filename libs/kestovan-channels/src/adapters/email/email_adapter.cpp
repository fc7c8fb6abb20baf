#include "adapters/email/email_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "adapters/builders.hpp"
#include "adapters/email/mail_transport.hpp"
#include "adapters/email/mime.hpp"
#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::channels::adapters {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefaultReplySubject = "Kestovan Reply";
constexpr std::string_view kSubjectPrefix = "Subject: ";
constexpr std::uint16_t kImplicitTlsPort = 465;

template <class T>
struct Wrapped {
  T value;
};

struct EmailTask {
  mail::ImapAccount account;
  std::vector<std::string> folders;
  std::vector<std::string> allowed;
  std::chrono::seconds interval;
  base::WatchReceiver<bool> stop;
  std::shared_ptr<ReplyContexts> reply_ctx;
  base::ChannelSender<ChannelMessage> out;
};

// Waits one interval; false when the signal changed first (any change ends the task).
asio::awaitable<bool> wait_interval(base::WatchReceiver<bool>& stop, std::chrono::seconds interval) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.borrow() || stop.has_changed()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, interval);
  auto elapsed = timer.async_wait(asio::use_awaitable);
  auto changed = stop.changed();
  auto first = co_await (std::move(elapsed) || std::move(changed));
  co_return first.index() == 0;
}

ChannelMessage email_message(mail::FetchedMail m) {
  const auto subject = mail::strip_agent_tag(m.subject);
  const auto body = base::utf8::trim(m.body);
  std::string text = subject.empty() ? std::string(body) : "Subject: " + subject + "\n\n" + std::string(body);
  ChannelMessage msg;
  msg.channel = ChannelType::Kind::Email;
  msg.platform_message_id = m.message_id;
  msg.sender = ChannelUser{.platform_id = m.from, .display_name = m.from, .internal_user_id = std::nullopt};
  msg.content = content::Text{std::move(text)};
  msg.timestamp = base::Timestamp::now();
  msg.is_group = false;
  return msg;
}

asio::awaitable<void> run_email_poll(EmailTask t) {
  for (;;) {
    if (!co_await wait_interval(t.stop, t.interval)) {
      log()->info("Email adapter shutting down");
      co_return;
    }
    auto account = t.account;
    auto folders = t.folders;
    // Wrapped: an expected holding an expected picks the wrong constructor in this library.
    // Named first (see runtime.hpp).
    auto poll = [account = std::move(account), folders = std::move(folders)] {
      return Wrapped<decltype(mail::fetch_unseen_emails(account, folders))>{
          mail::fetch_unseen_emails(account, folders)};
    };
    auto job = co_await base::run_blocking(std::move(poll));
    if (!job) {
      log()->error("Blocking IMAP job panicked: {}", job.error().message);
      continue;
    }
    if (!job->value) {
      log()->error("IMAP poll error: {}", job->value.error());
      continue;
    }
    for (auto& m : *job->value) {
      if (!sender_allowed(t.allowed, m.from)) {
        log()->debug("Email from non-allowed sender, skipping from={}", m.from);
        continue;
      }
      if (!m.message_id.empty()) t.reply_ctx->put(m.from, ReplyCtx{m.subject, m.message_id});
      auto message = email_message(std::move(m));
      if (!co_await t.out.send(std::move(message))) {
        log()->info("Email channel receiver dropped, stopping poll");
        co_return;
      }
    }
  }
}

// RFC 5322 date in UTC, e.g. "Tue, 29 Dec 2026 05:40:18 +0000".
std::string mail_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// CRLF line ends, and a body that mail transports carry unchanged: 7bit when it is short
// ASCII lines, base64 otherwise.
std::string mail_body(std::string_view text, bool& base64) {
  bool ascii = true;
  std::size_t line = 0;
  bool long_line = false;
  for (unsigned char c : text) {
    ascii = ascii && c < 0x80 && c != '\r';
    line = c == '\n' ? 0 : line + 1;
    long_line = long_line || line > 900;
  }
  base64 = !ascii || long_line;
  if (base64) {
    auto encoded = base::base64_encode(text);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    return out;
  }
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\n";
    else
      out += c;
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace

void ReplyContexts::put(const std::string& address, ReplyCtx ctx) {
  std::lock_guard lock(mu_);
  entries_[address] = {++clock_, std::move(ctx)};
  if (entries_.size() <= capacity_) return;
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.first < oldest->second.first) oldest = it;
  }
  entries_.erase(oldest);
}

std::optional<ReplyCtx> ReplyContexts::get(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second.second;
}

bool sender_allowed(const std::vector<std::string>& allowed, const std::string& address) {
  if (allowed.empty()) return true;
  const auto addr = base::ascii_lower(address);
  for (const auto& entry : allowed) {
    const auto e = base::ascii_lower(base::ascii_trim(entry));
    if (e.empty()) continue;
    if (e.starts_with('@') ? addr.ends_with(e) && addr.find('@') == addr.size() - e.size() : addr == e) return true;
  }
  return false;
}

EmailAdapter::EmailAdapter(std::string imap_host, std::uint16_t imap_port, std::string smtp_host,
                           std::uint16_t smtp_port, std::string username, std::string password,
                           std::uint64_t poll_interval_secs, std::vector<std::string> folders,
                           std::vector<std::string> allowed_senders)
    : imap_host_(std::move(imap_host)),
      imap_port_(imap_port),
      smtp_host_(std::move(smtp_host)),
      smtp_port_(smtp_port),
      username_(std::move(username)),
      password_(std::move(password)),
      poll_interval_(static_cast<std::chrono::seconds::rep>(poll_interval_secs)),
      folders_(folders.empty() ? std::vector<std::string>{"INBOX"} : std::move(folders)),
      allowed_senders_(std::move(allowed_senders)) {}

asio::awaitable<ChannelResult<ChannelStream>> EmailAdapter::start() {
  auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
  log()->info("Starting email adapter (IMAP: {}:{}, SMTP: {}:{}, polling every {})", imap_host_, imap_port_, smtp_host_,
              smtp_port_, seconds_text(poll_interval_));
  EmailTask task{.account = {imap_host_, imap_port_, username_, password_},
                 .folders = folders_,
                 .allowed = allowed_senders_,
                 .interval = poll_interval_,
                 .stop = shutdown_.subscribe(),
                 .reply_ctx = reply_ctx_,
                 .out = std::move(tx)};
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_email_poll(std::move(task)), asio::detached);
  co_return std::move(rx);
}

std::expected<std::string, std::string> EmailAdapter::build_reply(const std::string& to, const std::string& text,
                                                                  const std::string& date) const {
  if (auto err = mail::mailbox_error(to)) return std::unexpected("Invalid recipient email '" + to + "': " + *err);
  if (auto err = mail::mailbox_error(username_)) {
    return std::unexpected("Invalid sender email '" + username_ + "': " + *err);
  }
  std::string subject;
  std::string_view body = text;
  const auto ctx = reply_ctx_->get(to);
  if (text.starts_with(kSubjectPrefix)) {
    if (auto p = text.find("\n\n"); p != std::string::npos) {
      subject = base::utf8::trim(std::string_view(text).substr(kSubjectPrefix.size(), p - kSubjectPrefix.size()));
      body = std::string_view(text).substr(p + 2);
    } else {
      subject = kDefaultReplySubject;
    }
  } else {
    subject = ctx ? "Re: " + ctx->subject : std::string(kDefaultReplySubject);
  }
  bool base64 = false;
  auto encoded_body = mail_body(body, base64);
  std::string m;
  m += "Date: " + date + "\r\n";
  m += "From: <" + username_ + ">\r\n";
  m += "To: <" + to + ">\r\n";
  m += "Subject: " + mail::encode_header_value(subject) + "\r\n";
  // The remembered id came from a header; keep only what a Message-ID can hold.
  if (ctx && ctx->message_id.find_first_of("\r\n") == std::string::npos)
    m += "In-Reply-To: " + ctx->message_id + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += std::string("Content-Transfer-Encoding: ") + (base64 ? "base64" : "7bit") + "\r\n\r\n";
  m += encoded_body;
  return m;
}

asio::awaitable<ChannelResult<>> EmailAdapter::send(const ChannelUser& user, ChannelContent content) {
  const auto* text = std::get_if<content::Text>(&content);
  // Mail that says nothing would look like an answer; the placeholder says what happened.
  const std::string reply = text ? text->text : std::string(kUnsupportedContent);
  if (!text) log()->warn("Unsupported email content type for {}, only text is supported", user.platform_id);
  const auto to = mail::extract_email_addr(user.platform_id);
  auto message = build_reply(to, reply, mail_date_now());
  if (!message) co_return std::unexpected(message.error());
  std::string subject;
  if (auto parsed = mail::parse_message(*message)) subject = mail::get_header(parsed->headers, "Subject").value_or("");
  mail::SmtpSubmission submission{.host = smtp_host_,
                                  .port = smtp_port_,
                                  .implicit_tls = smtp_port_ == kImplicitTlsPort,
                                  .username = username_,
                                  .password = password_,
                                  .from = username_,
                                  .to = to,
                                  .payload = std::move(*message)};
  auto submit = [submission = std::move(submission)] {
    return Wrapped<std::expected<void, std::string>>{mail::smtp_send(submission)};
  };
  auto sent = co_await base::run_blocking(std::move(submit));
  if (!sent) co_return std::unexpected("SMTP send failed: " + sent.error().message);
  if (!sent->value) co_return std::unexpected(sent->value.error());
  // Who was written to, and about what, stays out of the operator's log above debug.
  log()->info("Email sent successfully via SMTP");
  log()->debug("Email sent to={} subject={}", to, subject);
  co_return ChannelResult<>{};
}

asio::awaitable<ChannelResult<>> EmailAdapter::stop() {
  shutdown_.raise();
  co_return ChannelResult<>{};
}

}  // namespace kestovan::channels::adapters

namespace kestovan::channels {

std::optional<BuiltAdapter> build_email_adapter(const types::ChannelsConfig& channels, const TokenReader& read) {
  const auto& cfg = *channels.email;
  auto password = read(cfg.password_env, "Email");
  if (!password) return std::nullopt;
  return BuiltAdapter{std::make_shared<adapters::EmailAdapter>(
                          cfg.imap_host, cfg.imap_port, cfg.smtp_host, cfg.smtp_port, cfg.username,
                          std::move(*password), cfg.poll_interval_secs, cfg.folders, cfg.allowed_senders),
                      cfg.default_agent};
}

}  // namespace kestovan::channels
