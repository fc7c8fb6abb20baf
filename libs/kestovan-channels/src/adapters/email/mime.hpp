#pragma once
// Reading mail: header lists, RFC 2047 encoded words, transfer encodings and the choice of a
// message's text body; and the small address and subject rules of the e-mail channel.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::channels::adapters::mail {

struct MimeHeader {
  std::string name;
  std::string raw;  // the value as sent, folded lines joined
};

struct MimePart {
  std::vector<MimeHeader> headers;
  std::string body;  // as sent, transfer encoding still applied
  std::vector<MimePart> parts;

  // "text/plain" when the part says nothing; lower case.
  std::string content_type() const;
  std::optional<std::string> param(std::string_view name) const;
  // The body with its transfer encoding and character set undone; empty when it cannot be
  // decoded.
  std::string decoded_body() const;
};

// Nothing for an empty source.
std::optional<MimePart> parse_message(std::string_view source);

// The first header of that name (any case), read as UTF-8 or else Latin-1, with encoded
// words decoded.
std::optional<std::string> get_header(const std::vector<MimeHeader>& headers, std::string_view name);

// "=?utf-8?Q?caf=C3=A9?= au lait" -> "café au lait"; white space between two encoded words
// goes.
std::string decode_encoded_words(std::string_view text);

// The first direct text/plain part, else the first direct part (a multipart one raw), else
// the message's own body.
std::string body_text(const MimePart& message);

// "Ann <ann@x.org>" -> "ann@x.org"; anything else trimmed.
std::string extract_email_addr(std::string_view from);
// "[coder]  Fix it" -> "Fix it".
std::string strip_agent_tag(std::string_view subject);

// A bare address, local part "@" domain, with nothing a header or an SMTP command could
// carry further; the error says what is wrong.
std::optional<std::string> mailbox_error(std::string_view address);

// A header value that may hold any UTF-8: encoded words when it is not plain ASCII, line
// breaks turned into spaces.
std::string encode_header_value(std::string_view value);

}  // namespace kestovan::channels::adapters::mail
