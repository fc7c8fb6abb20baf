#include "tools/unicode_regex.hpp"

#include <unicode/uchar.h>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools::detail {

bool is_word_char(char32_t cp) {
  if (cp == 0x200C || cp == 0x200D) return true;
  if (base::utf8::is_alphabetic(cp)) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool word_boundary_at(std::string_view text, std::size_t pos) {
  bool before = false, after = false;
  if (pos > 0) {
    std::size_t start = base::utf8::floor_char_boundary(text, pos - 1);
    before = is_word_char(base::utf8::decode(text, start));
  }
  if (pos < text.size()) {
    std::size_t p = pos;
    after = is_word_char(base::utf8::decode(text, p));
  }
  return before != after;
}

void for_each_match(const re2::RE2& re, std::string_view text,
                    const std::function<bool(std::string_view, std::string_view)>& accept,
                    const std::function<bool(std::string_view, std::string_view)>& on_match) {
  const int groups = std::min(re.NumberOfCapturingGroups(), 1);
  re2::StringPiece found[2];
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, found,
                  groups + 1))
      return;
    std::string_view whole(found[0].data(), found[0].size());
    std::string_view g1 = groups > 0 && found[1].data() != nullptr ? std::string_view(found[1].data(), found[1].size())
                                                                   : std::string_view();
    const std::size_t start = offset_in(text, whole);
    if (!accept(whole, g1)) {
      std::size_t next = start;
      base::utf8::decode(text, next);
      pos = std::max(next, start + 1);
      continue;
    }
    if (!on_match(whole, g1)) return;
    std::size_t end = start + whole.size();
    if (whole.empty()) {
      std::size_t next = end;
      if (next < text.size()) base::utf8::decode(text, next);
      end = std::max(next, end + 1);
    }
    pos = end;
  }
}

}  // namespace kestovan::runtime::tools::detail
