// Multipart form bodies as the upload route reads them, delivered in pieces of any size.
// The first byte picks the mode:
// - even: raw bytes. The first line is the Content-Type header, the rest the body. Whatever
//   they hold, the reader ends, never yields more data than the body has, and its errors
//   are readable text.
// - odd: a well-formed body built from the input (boundary, parts with names, file names,
//   content types and data). The reader gives back exactly the parts that were written.

#include "routes/multipart.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "byte_reader.hpp"
#include "fuzz_check.hpp"
#include "kestovan/base/ascii.hpp"

namespace fuzz_multipart {

namespace {

namespace asio = boost::asio;
using kestovan::api::BodyError;
using kestovan::api::MultipartReader;
using kestovan::api::RequestBody;
using kestovan::fuzz::ByteReader;

// A body that hands out its bytes in the given piece sizes, as a client's writes arrive.
class PiecewiseBody final : public RequestBody {
 public:
  PiecewiseBody(std::string bytes, std::vector<std::size_t> pieces)
      : bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}
  std::optional<std::uint64_t> content_length() const override { return bytes_.size(); }
  bool finished() const override { return at_ == bytes_.size(); }
  asio::awaitable<std::expected<std::string, BodyError>> read_some(std::size_t max_bytes) override {
    std::size_t n = pieces_.empty() ? 4096 : pieces_[next_++ % pieces_.size()];
    n = std::min({n == 0 ? 1 : n, max_bytes, bytes_.size() - at_});
    std::string out = bytes_.substr(at_, n);
    at_ += n;
    co_return out;
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> pieces_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;
};

struct ReadPart {
  MultipartReader::Part head;
  std::string data;
};

struct ReadResult {
  std::vector<ReadPart> parts;
  std::optional<std::string> error;
};

asio::awaitable<void> read_all(MultipartReader& reader, ReadResult& out, std::size_t body_size) {
  std::size_t data_bytes = 0;
  for (;;) {
    auto next = co_await reader.next_part();
    if (!next) {
      out.error = next.error();
      co_return;
    }
    if (!*next) co_return;
    FUZZ_CHECK(out.parts.size() <= body_size, "more parts than body bytes");
    out.parts.push_back({std::move(**next), {}});
    for (;;) {
      auto piece = co_await reader.read_chunk();
      if (!piece) {
        out.error = piece.error();
        co_return;
      }
      if (piece->empty()) break;
      data_bytes += piece->size();
      FUZZ_CHECK(data_bytes <= body_size, "more data than the body holds");
      out.parts.back().data += *piece;
    }
  }
}

ReadResult run_reader(std::string body, std::string boundary, std::vector<std::size_t> pieces) {
  asio::io_context io;
  const std::size_t size = body.size();
  PiecewiseBody source(std::move(body), std::move(pieces));
  MultipartReader reader(source, std::move(boundary));
  ReadResult result;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await read_all(reader, result, size);
        ended = true;
      },
      asio::detached);
  io.run();
  FUZZ_CHECK(ended, "the reader did not finish");
  if (result.error) kestovan::fuzz::check_error_text(*result.error);
  return result;
}

std::vector<std::size_t> piece_sizes(ByteReader& in) {
  std::vector<std::size_t> out;
  const std::size_t n = 1 + in.byte() % 4;
  for (std::size_t i = 0; i < n; ++i) out.push_back(1 + in.byte() * (1 + in.byte() % 8));
  return out;
}

void raw_mode(ByteReader& in) {
  auto pieces = piece_sizes(in);
  std::string rest(in.rest());
  const auto eol = rest.find('\n');
  const std::string content_type = rest.substr(0, eol);
  const std::string body = eol == std::string::npos ? std::string() : rest.substr(eol + 1);
  auto boundary = MultipartReader::boundary_of(content_type);
  if (!boundary) boundary = "b";
  FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70, *boundary);
  run_reader(body, *boundary, std::move(pieces));
}

// A header parameter's value, quoted with the escapes the reader undoes (not `quoted`: std::quoted
// would win by argument-dependent lookup where <iomanip> is included).
std::string quote_param(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Text without line breaks, for names and header values.
std::string header_text(ByteReader& in, std::size_t max) {
  std::string out = in.text(max);
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

void structured_mode(ByteReader& in) {
  auto pieces = piece_sizes(in);
  static constexpr std::string_view kBoundaryChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'()+_,-./:=?";
  std::string boundary;
  const std::size_t blen = 1 + in.byte() % 70;
  for (std::size_t i = 0; i < blen; ++i) boundary += kBoundaryChars[in.byte() % kBoundaryChars.size()];
  const std::string delimiter = "\r\n--" + boundary;

  std::vector<ReadPart> written;
  std::string body = in.flag() ? "preamble text\r\n" : "";
  const std::size_t count = in.byte() % 5;
  for (std::size_t i = 0; i < count && !in.empty(); ++i) {
    ReadPart p;
    p.head.name = header_text(in, 24);
    if (in.flag()) p.head.filename = header_text(in, 24);
    if (in.flag()) {
      // The reader trims the value, so the written one has no outer white space.
      std::string ct(kestovan::base::ascii_trim(header_text(in, 24)));
      if (ct.empty()) ct = "text/plain";
      p.head.content_type = ct;
    }
    p.data = in.text(200);
    // Data that holds the delimiter is no well-formed body.
    if ((p.data + delimiter).find(delimiter) != p.data.size()) return;
    body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quote_param(p.head.name);
    if (p.head.filename) body += "; filename=" + quote_param(*p.head.filename);
    body += "\r\n";
    if (p.head.content_type) body += "Content-Type: " + *p.head.content_type + "\r\n";
    body += "\r\n" + p.data;
    written.push_back(std::move(p));
  }
  body += (body.empty() ? "--" : "\r\n--") + boundary + "--\r\n";

  auto got = run_reader(body, boundary, std::move(pieces));
  FUZZ_CHECK(!got.error, got.error.value_or("") + "\n" + body);
  FUZZ_CHECK(got.parts.size() == written.size(), body);
  for (std::size_t i = 0; i < written.size(); ++i) {
    FUZZ_CHECK(got.parts[i].head.name == written[i].head.name, got.parts[i].head.name);
    FUZZ_CHECK(got.parts[i].head.filename == written[i].head.filename, got.parts[i].head.filename.value_or("(none)"));
    FUZZ_CHECK(got.parts[i].head.content_type == written[i].head.content_type,
               got.parts[i].head.content_type.value_or("(none)"));
    FUZZ_CHECK(got.parts[i].data == written[i].data, got.parts[i].data);
  }
}

}  // namespace

extern "C" int FUZZ_ENTRY(multipart)(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  if (in.byte() % 2 == 0)
    raw_mode(in);
  else
    structured_mode(in);
  return 0;
}

}  // namespace fuzz_multipart
