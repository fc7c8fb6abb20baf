#pragma once
// The blocking mail exchanges of the e-mail channel, over libcurl: one IMAP poll of unseen
// mail and one SMTP submission. Both verify the server's certificate against the host
// name; OpenSSL's SSL_CERT_FILE, when set, names the trusted certificates.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kestovan/base/secret.hpp"

namespace kestovan::channels::adapters::mail {

struct FetchedMail {
  std::string from;  // bare address
  std::string subject;
  std::string message_id;
  std::string body;
};

struct ImapAccount {
  std::string host;
  std::uint16_t port = 993;
  std::string username;
  base::SecretText password;
};

// At most 50 unseen messages per folder, marked seen; folders that fail are logged and
// skipped. An error only when the session itself could not be set up.
std::expected<std::vector<FetchedMail>, std::string> fetch_unseen_emails(const ImapAccount& account,
                                                                         const std::vector<std::string>& folders);

// "17,3,42" from the UIDs of an IMAP SEARCH answer, at most `limit` of them.
std::vector<std::string> search_uids(std::string_view answer, std::size_t limit);

struct SmtpSubmission {
  std::string host;
  std::uint16_t port = 587;
  bool implicit_tls = false;  // else STARTTLS is required
  std::string username;
  base::SecretText password;
  std::string from;
  std::string to;
  std::string payload;  // the whole message, CRLF line ends
};

std::expected<void, std::string> smtp_send(const SmtpSubmission& submission);

}  // namespace kestovan::channels::adapters::mail
