// Decoding of streamed response bodies: the bytes arrive in chunks cut anywhere (the input's
// first bytes choose the cuts). Decoding gives valid UTF-8, the same text however the stream
// is cut, and the text of valid UTF-8 unchanged; splitting into lines and event blocks gives
// back exactly the text, piece by piece.

#include "drivers/stream_text.hpp"

#include <string>
#include <vector>

#include "fuzz_check.hpp"

namespace fuzz_stream_text {

using namespace kestovan;
using runtime::drivers::detail::DelimitedBuffer;
using runtime::drivers::detail::Utf8ChunkDecoder;

namespace {

std::vector<std::string_view> cut(std::string_view body, std::string_view cuts) {
  std::vector<std::string_view> chunks;
  for (unsigned char c : cuts) {
    if (body.empty()) break;
    std::size_t n = std::min<std::size_t>(body.size(), c % 16 + 1);
    chunks.push_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  if (!body.empty()) chunks.push_back(body);
  return chunks;
}

std::string decode(const std::vector<std::string_view>& chunks) {
  Utf8ChunkDecoder d;
  std::string out;
  for (auto c : chunks) d.feed(c, out);
  d.finish(out);
  return out;
}

// Server-sent events end lines with CR LF, LF or a lone CR; the buffer hands every one on as LF.
std::string with_lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

void check_split(std::string_view delimiter, const std::string& text, const std::vector<std::string_view>& chunks) {
  DelimitedBuffer buf(delimiter);
  std::string joined;
  for (auto c : chunks) {
    buf.append(c);
    while (auto piece = buf.next()) {
      FUZZ_CHECK(piece->find(delimiter) == std::string_view::npos, *piece);
      joined.append(*piece);
      joined.append(delimiter);
    }
  }
  joined.append(buf.remaining());
  FUZZ_CHECK(joined == with_lf_line_ends(text), text);
}

}  // namespace

extern "C" int FUZZ_ENTRY(stream_text)(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::as_text(data, size);
  std::size_t ncuts = size == 0 ? 0 : static_cast<unsigned char>(input[0]) % 32;
  ncuts = std::min(ncuts, size - (size == 0 ? 0 : 1));
  auto cuts = input.substr(size == 0 ? 0 : 1, ncuts);
  auto body = input.substr(std::min(size, 1 + ncuts));

  auto whole = decode({body});
  FUZZ_CHECK(base::utf8::is_valid(whole), whole);
  if (base::utf8::is_valid(body)) FUZZ_CHECK(whole == body, body);
  auto pieces = cut(body, cuts);
  FUZZ_CHECK(decode(pieces) == whole, body);

  // Splitting works on the decoded text, which arrives cut where the bytes were.
  std::vector<std::string_view> text_chunks = cut(whole, cuts);
  check_split("\n", whole, text_chunks);
  check_split("\n\n", whole, text_chunks);
  return 0;
}

}  // namespace fuzz_stream_text
