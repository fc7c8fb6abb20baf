#pragma once
// Shared helpers of the stores: error mapping, time text, JSON text in and out.

#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::memory::detail {

using types::DuskwellError;

template <class T>
using Result = std::expected<T, DuskwellError>;

// No connection in time: the pool's own text, as an internal error.
inline DuskwellError pool_error(const std::string& text) { return DuskwellError::Internal(text); }
inline DuskwellError sql_error(const base::SqliteError& e) { return DuskwellError::Memory(e.message); }

// Current UTC time as RFC 3339 with the offset written "+00:00" (the main database's form).
std::string now_text();
// Any RFC 3339 time to the main database's form.
std::string to_db_time(const base::Timestamp& t);

// One JSON value from text, nesting bounded so hostile input cannot exhaust the stack. The
// error is the parser's message with its line and column.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// Metadata and property maps (types::JsonMap) as their stored JSON object text, and back;
// stored text that is not a JSON object reads as an empty map.
std::string json_map_text(const std::map<std::string, nlohmann::json>& map);
std::map<std::string, nlohmann::json> parse_json_map(std::string_view text);

// A stored RFC 3339 time, or the current time when the text does not read as one.
base::Timestamp time_or_now(std::string_view text);

}  // namespace kestovan::memory::detail
