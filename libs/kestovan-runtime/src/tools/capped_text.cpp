#include "tools/capped_text.hpp"

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools::detail {

void CappedText::decode(std::string_view s, bool at_end) {
  // A character needs at most four bytes: positions with fewer left wait for more input, so
  // the result is the same as decoding the whole stream at once.
  std::size_t pos = 0;
  const std::size_t room = cap_ + 4;
  std::string piece;
  while (pos < s.size() && (at_end || s.size() - pos >= 4)) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      ++total_;
      if (kept_.size() < room) kept_.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    piece.clear();
    base::utf8::append(piece, base::utf8::decode(s, pos));
    total_ += piece.size();
    if (kept_.size() < room) kept_.append(piece);
  }
  carry_.assign(s.substr(pos));
}

void CappedText::feed(std::string_view bytes) {
  if (carry_.empty()) {
    decode(bytes, false);
  } else {
    std::string joined = carry_ + std::string(bytes);
    decode(joined, false);
  }
}

std::string CappedText::finish(std::string_view separator) {
  if (!carry_.empty()) {
    std::string rest = std::move(carry_);
    carry_.clear();
    decode(rest, true);
  }
  if (total_ <= cap_) return kept_;
  std::string out = kept_.substr(0, base::utf8::floor_char_boundary(kept_, cap_));
  out += separator;
  out += "[truncated, " + std::to_string(total_) + " total bytes]";
  return out;
}

}  // namespace kestovan::runtime::tools::detail
