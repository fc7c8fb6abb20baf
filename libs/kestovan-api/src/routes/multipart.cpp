#include "routes/multipart.hpp"

#include "kestovan/base/ascii.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kMaxPartHeader = 16 * 1024;

std::string body_error_text(BodyError e) {
  switch (e) {
    case BodyError::TooLarge:
      return "body too large";
    case BodyError::Malformed:
      return "the body broke off";
    case BodyError::TimedOut:
      return "the client stopped sending";
  }
  return "unreadable body";
}

// The value of `key` in a header's parameters ("form-data; name=\"file\"; filename=\"a.txt\"").
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto semi = value.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    auto eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = base::ascii_trim(value.substr(pos, eq - pos));
    pos = eq + 1;
    std::string out;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        out.push_back(value[pos++]);
      }
      ++pos;
    } else {
      auto end = value.find(';', pos);
      out = std::string(base::ascii_trim(value.substr(pos, end == std::string_view::npos ? end : end - pos)));
      pos = end == std::string_view::npos ? value.size() : end;
    }
    if (base::ascii_iequals(name, key)) return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartReader::boundary_of(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (!base::ascii_iequals(base::ascii_trim(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  auto b = header_param(content_type, "boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

MultipartReader::MultipartReader(RequestBody& body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + std::move(boundary)) {}

asio::awaitable<std::expected<bool, std::string>> MultipartReader::fill() {
  auto piece = co_await body_.read_some(kReadPiece);
  if (!piece) co_return std::unexpected(body_error_text(piece.error()));
  if (piece->empty()) co_return false;
  buf_ += *piece;
  co_return true;
}

asio::awaitable<std::expected<std::string, std::string>> MultipartReader::read_chunk() {
  if (!in_part_) co_return std::string();
  for (;;) {
    const auto at = buf_.find(delimiter_);
    if (at != std::string::npos) {
      std::string out = buf_.substr(0, at);
      buf_.erase(0, at + delimiter_.size());
      in_part_ = false;
      co_return out;
    }
    // Everything but a tail that could begin the delimiter is part data.
    if (buf_.size() > delimiter_.size()) {
      const std::size_t take = buf_.size() - delimiter_.size();
      std::string out = buf_.substr(0, take);
      buf_.erase(0, take);
      co_return out;
    }
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(std::string("the body ended inside a part"));
  }
}

asio::awaitable<std::expected<std::optional<MultipartReader::Part>, std::string>> MultipartReader::next_part() {
  using Result = std::expected<std::optional<Part>, std::string>;
  if (done_) co_return Result(std::nullopt);
  while (in_part_) {
    auto skipped = co_await read_chunk();
    if (!skipped) co_return std::unexpected(skipped.error());
  }
  if (!started_) {
    // The first delimiter may stand at the very start, without the leading CRLF.
    buf_.insert(0, "\r\n");
    for (;;) {
      const auto at = buf_.find(delimiter_);
      if (at != std::string::npos) {
        buf_.erase(0, at + delimiter_.size());
        break;
      }
      if (buf_.size() > kMaxPartHeader) co_return std::unexpected(std::string("no boundary found"));
      auto more = co_await fill();
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return std::unexpected(std::string("no boundary found"));
    }
    started_ = true;
  }
  // After a delimiter: "--" ends the body, CRLF starts a part.
  while (buf_.size() < 2) {
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(std::string("the body ended after a boundary"));
  }
  if (buf_.starts_with("--")) {
    done_ = true;
    co_return Result(std::nullopt);
  }
  std::size_t header_end;
  for (;;) {
    header_end = buf_.find("\r\n\r\n");
    if (header_end != std::string::npos) break;
    if (buf_.size() > kMaxPartHeader) co_return std::unexpected(std::string("part header too large"));
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(std::string("the body ended inside a part header"));
  }
  std::string_view head(buf_.data(), header_end);
  if (head.starts_with("\r\n")) {
    head.remove_prefix(2);
  } else {
    // Transport padding after the boundary is allowed; anything else is not.
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos || !base::ascii_trim(head.substr(0, eol)).empty())
      co_return std::unexpected(std::string("malformed boundary line"));
    head.remove_prefix(eol + 2);
  }
  Part part;
  bool has_disposition = false;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::ascii_trim(line.substr(0, colon));
    const std::string_view value = base::ascii_trim(line.substr(colon + 1));
    if (base::ascii_iequals(name, "content-disposition")) {
      has_disposition = true;
      part.name = header_param(value, "name").value_or("");
      part.filename = header_param(value, "filename");
    } else if (base::ascii_iequals(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }
  if (!has_disposition) co_return std::unexpected(std::string("a part has no Content-Disposition header"));
  buf_.erase(0, header_end + 4);
  in_part_ = true;
  co_return Result(std::move(part));
}

}  // namespace kestovan::api
