#include "drivers/stream_text.hpp"

namespace kestovan::runtime::drivers::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of a valid UTF-8 sequence starting at s[i]; 0 when invalid; -1 when valid so far but
// cut off by the end of the input.
int sequence_length(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

// Decodes `s` into `out`; returns how many trailing bytes form an incomplete character.
std::size_t decode_into(std::string_view s, std::string& out) {
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int len = sequence_length(s, i);
    if (len > 0) {
      i += static_cast<std::size_t>(len);
      continue;
    }
    out.append(s.data() + run, i - run);
    if (len < 0) return s.size() - i;
    out.append(kReplacement);
    ++i;
    run = i;
  }
  out.append(s.data() + run, i - run);
  return 0;
}

}  // namespace

void Utf8ChunkDecoder::feed(std::string_view bytes, std::string& out) {
  if (!pending_.empty()) {
    // Complete the held character with the first bytes of this chunk. A character is at most
    // 4 bytes, so 3 more bytes always settle it unless the chunk itself is shorter.
    const std::size_t held = pending_.size();
    std::string head = pending_;
    head.append(bytes.substr(0, std::min<std::size_t>(bytes.size(), 3)));
    pending_.clear();
    std::size_t i = 0;
    while (i < held) {
      int len = sequence_length(head, i);
      if (len < 0) {  // still cut off: the whole chunk went into `head`
        pending_ = head.substr(i);
        return;
      }
      if (len == 0) {
        out.append(kReplacement);
        ++i;
        continue;
      }
      out.append(head, i, static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len);
    }
    bytes.remove_prefix(i - held);
  }
  std::size_t tail = decode_into(bytes, out);
  if (tail > 0) pending_ = std::string(bytes.substr(bytes.size() - tail));
}

void Utf8ChunkDecoder::finish(std::string& out) {
  if (!pending_.empty()) out.append(kReplacement);
  pending_.clear();
}

void DelimitedBuffer::append(std::string_view text) {
  // Drop consumed text once it is the larger part, so the buffer never grows with the whole
  // stream and each byte is moved a bounded number of times.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  if (text.empty()) return;
  if (after_cr_ && text.front() == '\n') text.remove_prefix(1);
  after_cr_ = false;
  if (text.find('\r') == std::string_view::npos) {
    buf_.append(text);
    return;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      buf_ += text[i];
      continue;
    }
    buf_ += '\n';
    if (i + 1 == text.size())
      after_cr_ = true;
    else if (text[i + 1] == '\n')
      ++i;
  }
}

std::optional<std::string_view> DelimitedBuffer::next() {
  std::size_t from = std::max(scan_, pos_);
  std::size_t hit = buf_.find(delim_, from);
  if (hit == std::string::npos) {
    // Resume just before the end next time, in case the delimiter is cut in two.
    scan_ = buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1 : 0;
    if (scan_ < pos_) scan_ = pos_;
    return std::nullopt;
  }
  std::string_view piece(buf_.data() + pos_, hit - pos_);
  pos_ = hit + delim_.size();
  scan_ = pos_;
  return piece;
}

}  // namespace kestovan::runtime::drivers::detail
