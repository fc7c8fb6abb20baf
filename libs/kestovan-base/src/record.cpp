#include "kestovan/base/record.hpp"

#include <nlohmann/json.hpp>

namespace kestovan::base {

namespace detail {

namespace {
thread_local unsigned toml_document_reads = 0;

bool field_matches(const FieldEntry& f, std::string_view key) {
  if (key == f.name) return true;
  for (std::size_t i = 0; i < f.alias_count; ++i)
    if (f.aliases[i] == key) return true;
  return false;
}

}  // namespace

TomlBoundsScope::TomlBoundsScope(bool enable) : enabled_(enable) {
  if (enabled_) ++toml_document_reads;
}

TomlBoundsScope::~TomlBoundsScope() {
  if (enabled_) --toml_document_reads;
}

bool toml_bounds_active() { return toml_document_reads != 0; }

DecodeStatus read_fields(const Value& v, void* record, std::span<const FieldEntry> fields,
                         std::string_view record_name) {
  const std::size_t n = fields.size();
  std::vector<bool> seen(n);
  auto std_name = [&] { return std::string("struct ") + std::string(record_name); };

  auto read_at = [&](std::size_t index, const Value& val, const Value* key) -> DecodeStatus {
    const FieldEntry& f = fields[index];
    if (seen[index]) return std::unexpected(std::move(duplicate_field(f.name)).at(key ? *key : val));
    auto r = f.read(&val, record);
    if (!r) return std::unexpected(std::move(r.error()).at(val).under(std::string(f.name)));
    return {};
  };

  if (v.kind == ValueKind::Array) {
    if (v.items.size() > n) return std::unexpected(invalid_length(v.items.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (DecodeStatus s = read_at(i, v.items[i], nullptr); !s) return s;
      seen[i] = true;
    }
  } else if (v.kind == ValueKind::Map) {
    for (const auto& [key, val] : v.entries) {
      std::size_t index = n;
      if (key.kind == ValueKind::String || key.kind == ValueKind::Binary) {
        for (std::size_t i = 0; i < n && index == n; ++i)
          if (field_matches(fields[i], key.text)) index = i;
      } else if (key.kind == ValueKind::UInt) {
        if (key.uint_value < n) index = static_cast<std::size_t>(key.uint_value);
      } else {
        return std::unexpected(invalid_type(key, "field identifier"));
      }
      if (index == n) continue;  // unknown keys are skipped
      if (DecodeStatus s = read_at(index, val, &key); !s) return s;
      seen[index] = true;
    }
  } else {
    return std::unexpected(invalid_type(v, std_name()));
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    const FieldEntry& f = fields[i];
    if (f.required) {
      if (v.kind == ValueKind::Array)
        return std::unexpected(invalid_length(v.items.size(), std_name() + " with " + std::to_string(n) + " elements"));
      return std::unexpected(missing_field(f.name));
    }
    (void)f.read(nullptr, record);  // never fails: fills the value of an absent field
  }
  return {};
}

Value write_fields(const void* record, std::span<const WriteEntry> fields, const WriteCtx& ctx) {
  Value m = Value::map();
  m.entries.reserve(fields.size());
  for (const auto& f : fields) {
    Value v;
    if (f.write(record, v, ctx)) m.entries.emplace_back(Value::from_string(std::string(f.name)), std::move(v));
  }
  return m;
}

std::size_t count_written_fields(const void* record, std::span<const EmitEntry> fields) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.written(record) ? 1 : 0;
  return n;
}

void emit_field_entries(ValueWriter& w, const void* record, std::span<const EmitEntry> fields, const WriteCtx& ctx) {
  for (const auto& f : fields) {
    if (!f.written(record)) continue;
    w.string(f.name);
    f.emit(w, record, ctx);
  }
}

}  // namespace detail

namespace {

// A JSON value inside a record must be one the system can write again: text in UTF-8 (as
// string fields are checked), keys that are text, and inside a TOML document nothing TOML
// cannot hold.
DecodeStatus check_json_value(const Value& v) {
  switch (v.kind) {
    case ValueKind::String:
    case ValueKind::DateTime:
      if (!utf8::is_valid(v.text)) return std::unexpected(invalid_value(v, "a string"));
      return {};
    case ValueKind::UInt:
      if (v.uint_value > static_cast<std::uint64_t>(INT64_MAX) && detail::toml_bounds_active())
        return std::unexpected(invalid_value(v, "an integer " + std::string(detail::kTomlIntegerBound)));
      return {};
    case ValueKind::Float:
      if (!std::isfinite(v.float_value) && detail::toml_bounds_active())
        return std::unexpected(invalid_value(v, "a finite number"));
      return {};
    case ValueKind::Array:
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (auto r = check_json_value(v.items[i]); !r) return std::unexpected(std::move(r.error()).under_index(i));
      }
      return {};
    case ValueKind::Map:
      for (const auto& [k, val] : v.entries) {
        if (k.kind != ValueKind::String) return std::unexpected(invalid_type(k, "a string"));
        if (!utf8::is_valid(k.text)) return std::unexpected(invalid_value(k, "a string"));
        if (auto r = check_json_value(val); !r) return std::unexpected(std::move(r.error()).under(k.text));
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

DecodeStatus Codec<nlohmann::json>::read(const Value& v, nlohmann::json& out) {
  if (auto r = check_json_value(v); !r) return r;
  auto j = base::to_json_value(v);
  if (!j) return std::unexpected(invalid_type(v, "a JSON value"));
  out = std::move(*j);
  return {};
}

DecodeStatus Codec<Bytes>::read(const Value& v, Bytes& out) {
  if (v.kind == ValueKind::Binary || v.kind == ValueKind::String) {
    out.assign(v.text.begin(), v.text.end());
    return {};
  }
  if (v.kind == ValueKind::Array) {
    Bytes result;
    result.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      std::uint8_t b = 0;
      if (auto r = Codec<std::uint8_t>::read(v.items[i], b); !r)
        return std::unexpected(std::move(r.error()).under_index(i));
      result.push_back(b);
    }
    out = std::move(result);
    return {};
  }
  return std::unexpected(invalid_type(v, "a byte array"));
}

}  // namespace kestovan::base
