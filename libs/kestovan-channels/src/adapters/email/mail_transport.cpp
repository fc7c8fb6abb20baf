#include "adapters/email/mail_transport.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "adapters/email/mime.hpp"
#include "channels_log.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::channels::adapters::mail {

namespace {

constexpr std::size_t kMaxPerFolder = 50;
constexpr long kMailConnectSeconds = 30;
constexpr long kMailRequestSeconds = 120;
// A message larger than this is not read whole into memory.
constexpr std::size_t kMaxMessageBytes = 64u << 20;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > kMaxMessageBytes) return 0;
  out->append(data, size * n);
  return size * n;
}

void common_options(CURL* c, const std::string& username, const base::SecretText& password) {
  curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.value().c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kMailConnectSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kMailRequestSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  static thread_local std::string ca;
  ca = types::process_env("SSL_CERT_FILE").value_or("");
  if (ca.empty()) {
    const char* from_env = std::getenv("SSL_CERT_FILE");
    ca = from_env ? from_env : "";
  }
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
}

struct ImapSession {
  CurlHandle handle;
  std::string base_url;
  // On the heap: curl keeps its address, and the session moves.
  std::unique_ptr<char[]> error = std::make_unique<char[]>(CURL_ERROR_SIZE);

  std::string describe(CURLcode code) const {
    std::string text = curl_easy_strerror(code);
    if (error[0] != '\0') text += std::string(": ") + error.get();
    return text;
  }

  // One request on the session's connection; the answer's untagged lines or message body.
  std::expected<std::string, std::pair<CURLcode, std::string>> request(const std::string& path, const char* custom) {
    std::string out;
    error[0] = '\0';
    CURL* c = handle.get();
    const std::string url = base_url + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) return std::unexpected(std::pair{code, describe(code)});
    return out;
  }

  std::string folder_path(const std::string& folder) const {
    char* escaped = curl_easy_escape(handle.get(), folder.c_str(), static_cast<int>(folder.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
  }
};

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

std::expected<ImapSession, std::string> open_session(const ImapAccount& account, const char* login_options) {
  ImapSession s;
  s.handle.reset(curl_easy_init());
  if (!s.handle) return std::unexpected("TLS connector error: could not set up the mail client");
  s.base_url = "imaps://" + account.host + ":" + std::to_string(account.port) + "/";
  common_options(s.handle.get(), account.username, account.password);
  curl_easy_setopt(s.handle.get(), CURLOPT_ERRORBUFFER, s.error.get());
  if (login_options) curl_easy_setopt(s.handle.get(), CURLOPT_LOGIN_OPTIONS, login_options);
  auto r = s.request("", "NOOP");
  if (!r) {
    if (is_connect_failure(r.error().first)) return std::unexpected("IMAP connect failed: " + r.error().second);
    return std::unexpected(r.error().second);
  }
  return s;
}

}  // namespace

std::vector<std::string> search_uids(std::string_view answer, std::size_t limit) {
  std::vector<std::string> uids;
  std::size_t pos = 0;
  while (pos < answer.size() && uids.size() < limit) {
    auto eol = answer.find('\n', pos);
    auto line = answer.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? answer.size() : eol + 1;
    if (!line.starts_with("* SEARCH")) continue;
    line.remove_prefix(8);
    std::size_t i = 0;
    while (i < line.size() && uids.size() < limit) {
      while (i < line.size() && (line[i] < '0' || line[i] > '9')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
      if (j > i) uids.emplace_back(line.substr(i, j - i));
      i = j;
    }
  }
  return uids;
}

std::expected<std::vector<FetchedMail>, std::string> fetch_unseen_emails(const ImapAccount& account,
                                                                         const std::vector<std::string>& folders) {
  // The client's own choice first (SASL when the server offers it, else LOGIN); then SASL
  // PLAIN by name, which some servers take although they advertise otherwise.
  auto session = open_session(account, nullptr);
  if (!session && session.error().starts_with("IMAP connect failed")) return std::unexpected(session.error());
  if (!session) {
    const std::string login_error = session.error();
    session = open_session(account, "AUTH=PLAIN");
    if (!session)
      return std::unexpected("IMAP login failed: " + login_error + "; AUTH=PLAIN also failed: " + session.error());
  }
  std::vector<FetchedMail> out;
  for (const auto& folder : folders) {
    const auto path = session->folder_path(folder);
    auto searched = session->request(path, "UID SEARCH UNSEEN");
    if (!searched) {
      // The client selects the folder before its command; a refused SELECT says so.
      if (searched.error().second.find("Select failed") != std::string::npos) {
        log()->warn("IMAP SELECT failed, skipping folder folder={} error={}", folder, searched.error().second);
      } else {
        log()->warn("IMAP SEARCH UNSEEN failed folder={} error={}", folder, searched.error().second);
      }
      continue;
    }
    const auto uids = search_uids(*searched, kMaxPerFolder);
    if (uids.empty()) {
      log()->debug("No unseen emails folder={}", folder);
      continue;
    }
    std::string set;
    for (const auto& uid : uids) set += (set.empty() ? "" : ",") + uid;
    for (const auto& uid : uids) {
      // Fetching the whole message sets its \Seen flag, as the mailbox is not read-only.
      auto source = session->request(path + "/;UID=" + uid, nullptr);
      if (!source) {
        log()->warn("IMAP FETCH failed folder={} error={}", folder, source.error().second);
        continue;
      }
      auto parsed = parse_message(*source);
      if (!parsed) {
        log()->warn("Failed to parse email error={}", "empty message");
        continue;
      }
      out.push_back(FetchedMail{
          .from = extract_email_addr(get_header(parsed->headers, "From").value_or("")),
          .subject = get_header(parsed->headers, "Subject").value_or(""),
          .message_id = get_header(parsed->headers, "Message-ID").value_or(""),
          .body = body_text(*parsed),
      });
    }
    const std::string store = "UID STORE " + set + " +FLAGS (\\Seen)";
    if (auto stored = session->request(path, store.c_str()); !stored) {
      log()->warn("Failed to mark emails as Seen error={}", stored.error().second);
    }
  }
  // The session's LOGOUT is sent when the handle goes.
  return out;
}

namespace {

struct Upload {
  std::string_view data;
};

std::size_t feed_upload(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t len = std::min(size * n, up->data.size());
  std::memcpy(buffer, up->data.data(), len);
  up->data.remove_prefix(len);
  return len;
}

}  // namespace

std::expected<void, std::string> smtp_send(const SmtpSubmission& s) {
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("could not set up the mail client"));
  CURL* c = handle.get();
  char error[CURL_ERROR_SIZE] = {};
  const bool implicit_tls = s.implicit_tls;
  const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + s.host + ":" + std::to_string(s.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  common_options(c, s.username, s.password);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (!implicit_tls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  const std::string from = "<" + s.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  const std::string to = "<" + s.to + ">";
  curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  Upload up{s.payload};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, feed_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(rcpt);
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (error[0] != '\0') text += std::string(": ") + error;
    return std::unexpected("SMTP send failed: " + text);
  }
  return {};
}

}  // namespace kestovan::channels::adapters::mail
