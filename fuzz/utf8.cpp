// The UTF-8 helpers that cut, trim, clean and quote text: from valid UTF-8 they give valid
// UTF-8 (and prefixes that are prefixes), from any bytes the cleaned and quoted forms are
// valid UTF-8. The input's first byte chooses the limits.

#include <string>

#include "fuzz_check.hpp"

namespace fuzz_utf8 {

using namespace kestovan;
namespace utf8 = base::utf8;

extern "C" int FUZZ_ENTRY(utf8)(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::as_text(data, size);
  std::size_t limit = size == 0 ? 0 : static_cast<unsigned char>(input[0]);
  auto s = input.substr(size == 0 ? 0 : 1);

  auto clean = utf8::sanitize(s);
  FUZZ_CHECK(utf8::is_valid(clean), clean);
  auto quoted = utf8::debug_quoted(s);
  FUZZ_CHECK(utf8::is_valid(quoted), quoted);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', quoted);

  std::size_t floor = utf8::floor_char_boundary(s, limit);
  FUZZ_CHECK(floor <= std::min(limit, s.size()), s);

  if (!utf8::is_valid(s)) return 0;
  FUZZ_CHECK(clean == s, s);
  auto cut = utf8::truncate(s, limit);
  FUZZ_CHECK(cut.size() <= limit && s.starts_with(cut) && utf8::is_valid(cut), s);
  FUZZ_CHECK(utf8::is_valid(s.substr(0, floor)), s);
  auto taken = utf8::take_chars(s, limit);
  FUZZ_CHECK(s.starts_with(taken) && utf8::is_valid(taken), s);
  FUZZ_CHECK(utf8::char_count(taken) == std::min(limit, utf8::char_count(s)), s);
  auto trimmed = utf8::trim(s);
  FUZZ_CHECK(utf8::is_valid(trimmed), s);
  FUZZ_CHECK(utf8::is_valid(utf8::to_lower(s)) && utf8::is_valid(utf8::to_upper(s)), s);

  std::string rebuilt;
  for (std::size_t pos = 0; pos < s.size();) utf8::append(rebuilt, utf8::decode(s, pos));
  FUZZ_CHECK(rebuilt == s, s);
  return 0;
}

}  // namespace fuzz_utf8
