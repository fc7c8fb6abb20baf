#pragma once
// A lenient reading mode for RFC 3339 date-time fields, for records whose readers accept more
// than the strict form (`.reader(&base::read_lenient_timestamp)`).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/decode_error.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::base {

// RFC 3339 text read leniently: T, t or a blank between date and time, a fraction of any
// length (digits beyond the ninth ignored), and the offset Z, z, UTC in any letter case, or
// +hh:mm / +hhmm; converted to UTC. Failures carry the date parser's texts: "premature end of
// input", "input contains invalid characters", "trailing input", "input is out of range",
// "no possible date and time matching input"; a value that is not a string expects "a
// formatted date and time string".
std::expected<Timestamp, std::string> parse_lenient_timestamp(std::string_view text);
DecodeStatus read_lenient_timestamp(const Value& v, Timestamp& out);
DecodeStatus read_opt_lenient_timestamp(const Value& v, std::optional<Timestamp>& out);

}  // namespace kestovan::base
