#include "server/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <charconv>

#include "kestovan/base/ascii.hpp"

namespace kestovan::api {

namespace {

constexpr std::size_t kMinCompressSize = 33;

// Quality values as thousandths; an unparsable value counts as 0.
int parse_q(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    auto p = base::ascii_trim(params.substr(0, semi));
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      auto v = p.substr(2);
      double q = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      if (ec != std::errc() || ptr != v.data() + v.size() || q < 0 || q > 1) return 0;
      return static_cast<int>(q * 1000 + 0.5);
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return 1000;
}

std::optional<std::string> gzip_like(std::string_view in, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  auto produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<std::string> brotli(std::string_view in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) return std::nullopt;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(4, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

bool compressible_type(std::string_view content_type) {
  auto t = base::ascii_lower(base::ascii_trim(content_type.substr(0, content_type.find(';'))));
  if (t.starts_with("application/grpc")) return false;
  if (t.starts_with("image/") && t != "image/svg+xml") return false;
  if (t == "text/event-stream") return false;
  return true;
}

}  // namespace

std::optional<ContentCoding> choose_coding(std::string_view accept_encoding) {
  int best_q = 0;
  std::optional<ContentCoding> best;
  auto consider = [&](ContentCoding c, int q) {
    // Ties keep the earlier candidate, and candidates come in preference order.
    if (q > best_q) {
      best_q = q;
      best = c;
    }
  };
  int q_br = -1, q_gzip = -1, q_deflate = -1, q_any = -1;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = base::ascii_trim(rest.substr(0, comma));
    auto semi = item.find(';');
    auto name = base::ascii_trim(item.substr(0, semi));
    int q = semi == std::string_view::npos ? 1000 : parse_q(item.substr(semi + 1));
    if (base::ascii_iequals(name, "br"))
      q_br = q;
    else if (base::ascii_iequals(name, "gzip") || base::ascii_iequals(name, "x-gzip"))
      q_gzip = q;
    else if (base::ascii_iequals(name, "deflate"))
      q_deflate = q;
    else if (name == "*")
      q_any = q;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto eff = [&](int q) { return q >= 0 ? q : (q_any >= 0 ? q_any : 0); };
  consider(ContentCoding::Brotli, eff(q_br));
  consider(ContentCoding::Gzip, eff(q_gzip));
  consider(ContentCoding::Deflate, eff(q_deflate));
  return best;
}

void compress_response(const Request& req, Response& res) {
  if (res.stream || res.upgrade || req.method == "HEAD") return;
  if (res.body.size() < kMinCompressSize) return;
  if (res.headers.contains("content-encoding") || res.headers.contains("content-range")) return;
  const std::string* accept = req.headers.find("accept-encoding");
  if (!accept) return;
  if (const std::string* ct = res.headers.find("content-type"); ct && !compressible_type(*ct)) return;
  auto coding = choose_coding(*accept);
  if (!coding) return;
  std::optional<std::string> packed;
  std::string_view name;
  switch (*coding) {
    case ContentCoding::Brotli:
      packed = brotli(res.body);
      name = "br";
      break;
    case ContentCoding::Gzip:
      packed = gzip_like(res.body, 15 + 16);
      name = "gzip";
      break;
    case ContentCoding::Deflate:
      packed = gzip_like(res.body, 15);
      name = "deflate";
      break;
  }
  if (!packed) return;
  res.body = std::move(*packed);
  res.headers.add("content-encoding", std::string(name));
  res.headers.add("vary", "accept-encoding");
}

}  // namespace kestovan::api
