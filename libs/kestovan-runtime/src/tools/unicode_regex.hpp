#pragma once
// The guards' patterns read \w, \d, \s and \b the Unicode way. RE2's classes are ASCII and it
// has no Unicode word boundary, so the patterns spell the classes out and the boundaries are
// tested in code around each match.

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace kestovan::runtime::tools::detail {

// Unicode \w, \d and \s as RE2 classes, and the members of the \w and \s classes for use
// inside other classes.
#define KESTOVAN_RE_W_CHARS "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}"
#define KESTOVAN_RE_S_CHARS \
  "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define KESTOVAN_RE_W "[" KESTOVAN_RE_W_CHARS "]"
#define KESTOVAN_RE_D "\\p{Nd}"
#define KESTOVAN_RE_S "[" KESTOVAN_RE_S_CHARS "]"

// A Unicode word character (letters, marks, decimal digits, connector punctuation, joiners).
bool is_word_char(char32_t cp);

// Whether a word boundary (\b) stands at byte `pos` of `text`.
bool word_boundary_at(std::string_view text, std::size_t pos);

// Calls `on_match` for each leftmost match of `re` in `text`, left to right, where `accept`
// (given the whole match and capture group 1) holds; a match it rejects is retried one
// character further on, as a backtracking engine would move on. `on_match` returning false stops.
void for_each_match(const re2::RE2& re, std::string_view text,
                    const std::function<bool(std::string_view whole, std::string_view group1)>& accept,
                    const std::function<bool(std::string_view whole, std::string_view group1)>& on_match);

// Offset of `part` (a view into `text`) within `text`.
inline std::size_t offset_in(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

}  // namespace kestovan::runtime::tools::detail
