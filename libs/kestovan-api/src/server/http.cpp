#include "kestovan/api/server/http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestovan/base/ascii.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

std::string SocketAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

bool header_value_readable(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (base::ascii_iequals(e.name, name)) return &e.value;
  return nullptr;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (base::ascii_iequals(e.name, name)) out.emplace_back(e.value);
  return out;
}

void Headers::add(std::string name, std::string value) { entries_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string_view name, std::string value) {
  auto first =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return base::ascii_iequals(e.name, name); });
  if (first == entries_.end()) {
    entries_.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  auto keep = first - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + keep + 1, entries_.end(),
                                [&](const Entry& e) { return base::ascii_iequals(e.name, name); }),
                 entries_.end());
}

void Headers::erase(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::ascii_iequals(e.name, name); });
}

asio::awaitable<std::expected<std::string, BodyError>> RequestBody::read_all(std::size_t limit) {
  if (auto len = content_length(); len && *len > limit) co_return std::unexpected(BodyError::TooLarge);
  std::string out;
  while (!finished()) {
    auto piece = co_await read_some(64 * 1024);
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    if (out.size() + piece->size() > limit) co_return std::unexpected(BodyError::TooLarge);
    out += *piece;
  }
  co_return out;
}

namespace {

class StringBody final : public RequestBody {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  std::optional<std::uint64_t> content_length() const override { return body_.size(); }
  asio::awaitable<std::expected<std::string, BodyError>> read_some(std::size_t max_bytes) override {
    auto n = std::min(max_bytes, body_.size() - pos_);
    std::string piece = body_.substr(pos_, n);
    pos_ += n;
    co_return piece;
  }
  bool finished() const override { return pos_ >= body_.size(); }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<RequestBody> make_string_body(std::string body) {
  return std::make_shared<StringBody>(std::move(body));
}

std::string_view Request::path() const {
  std::string_view t(target);
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

std::string Request::request_id_or(std::string_view fallback) const {
  return request_id ? *request_id : std::string(fallback);
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

asio::awaitable<std::expected<std::string, Response>> read_body(Request& req, std::size_t limit) {
  if (!req.body) co_return std::string();
  auto body = co_await req.body->read_all(limit);
  if (body) co_return std::move(*body);
  switch (body.error()) {
    case BodyError::TooLarge:
      co_return std::unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    case BodyError::TimedOut:
      co_return std::unexpected(Response::text(408, "Failed to buffer the request body: timed out"));
    case BodyError::Malformed:
      break;
  }
  co_return std::unexpected(Response::text(400, "Failed to buffer the request body: malformed body"));
}

}  // namespace kestovan::api
