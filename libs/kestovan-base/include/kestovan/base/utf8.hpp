#pragma once
// UTF-8 helpers. Text limits in this system count bytes, and every cut lands on a
// character boundary so no caller can split a character in two.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::base::utf8 {

bool is_valid(std::string_view s);

// The largest index <= `index` that starts a character (or s.size()).
std::size_t floor_char_boundary(std::string_view s, std::size_t index);

// The smallest index >= `index` that starts a character (or s.size()).
std::size_t ceil_char_boundary(std::string_view s, std::size_t index);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate(std::string_view s, std::size_t max_bytes);

// The longest suffix of at most `max_bytes` bytes that starts on a character boundary (the
// newest part of a text kept when it has to shrink).
std::string_view truncate_start(std::string_view s, std::size_t max_bytes);

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t char_count(std::string_view s);

// The prefix holding at most `max_chars` characters.
std::string_view take_chars(std::string_view s, std::size_t max_chars);

// Full Unicode case mapping (ICU, locale-independent root rules).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Decodes the character at `pos`, advancing `pos`; invalid bytes give U+FFFD.
char32_t decode(std::string_view s, std::size_t& pos);
void append(std::string& out, char32_t cp);

// Unicode White_Space and alphanumeric (letters and numbers) properties.
bool is_whitespace(char32_t cp);
bool is_alphanumeric(char32_t cp);
bool is_alphabetic(char32_t cp);

// Trims Unicode White_Space from both ends, the start or the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The words of `s`: the pieces between runs of Unicode White_Space, none of them empty.
std::vector<std::string_view> split_whitespace(std::string_view s);

// Replaces invalid sequences with U+FFFD.
std::string sanitize(std::string_view s);

// Keeps valid UTF-8 as it stands and writes each byte that is not part of a character as
// "\xNN" (lower-case hex), so text quoted from outside input stays valid and shows its bytes.
std::string escape_invalid(std::string_view s);

// The text in double quotes with quotes, backslashes and control characters escaped, as
// debug renderings show it ("a\"b\n", "\u{7f}"), so invisible characters become visible;
// bytes that are not UTF-8 appear as "\xNN".
std::string debug_quoted(std::string_view s);

}  // namespace kestovan::base::utf8
