#pragma once
// Writer of the internally tagged forms (events, trace events, content blocks, cron
// records): one map whose first entry names the variant, followed by the variant's fields.

#include <string>
#include <string_view>
#include <utility>

#include "kestovan/base/record.hpp"

namespace kestovan::types::detail {

template <class R>
base::Value write_internally_tagged(std::string_view tag_key, std::string_view tag, const R& rec,
                                    const base::WriteCtx& ctx) {
  base::Value body = base::write_record(rec, ctx);
  base::Value m = base::Value::map();
  m.entries.reserve(body.entries.size() + 1);
  m.entries.emplace_back(base::Value::from_string(std::string(tag_key)), base::Value::from_string(std::string(tag)));
  for (auto& e : body.entries) m.entries.push_back(std::move(e));
  return m;
}

}  // namespace kestovan::types::detail
