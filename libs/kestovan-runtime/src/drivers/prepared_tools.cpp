#include "drivers/prepared_tools.hpp"

#include <list>
#include <mutex>

#include "kestovan/base/json_text.hpp"

namespace kestovan::runtime::drivers::detail {

namespace {

using OJson = nlohmann::ordered_json;

// Names and descriptions only: hashing every schema tree costs as much as the whole compare
// that follows a matching hash, and that compare is what tells sets apart.
std::size_t hash_tools(ToolWire wire, const std::vector<types::ToolDefinition>& tools) {
  std::size_t h = static_cast<std::size_t>(wire) + 0x9e3779b97f4a7c15ull;
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (const auto& t : tools) {
    mix(std::hash<std::string>{}(t.name));
    mix(std::hash<std::string>{}(t.description));
    mix(t.input_schema.size());
  }
  return h;
}

std::string write_tools(ToolWire wire, const std::vector<types::ToolDefinition>& tools) {
  OJson out = OJson::array();
  switch (wire) {
    case ToolWire::OpenAI:
      for (const auto& t : tools)
        out.push_back({{"type", "function"},
                       {"function",
                        {{"name", t.name},
                         {"description", t.description},
                         {"parameters", OJson(types::normalize_schema_recursive(t.input_schema))}}}});
      break;
    case ToolWire::Anthropic:
      for (const auto& t : tools)
        out.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", OJson(t.input_schema)}});
      break;
    case ToolWire::Gemini: {
      OJson decls = OJson::array();
      for (const auto& t : tools)
        decls.push_back({{"name", t.name},
                         {"description", t.description},
                         {"parameters", OJson(types::normalize_schema_recursive(t.input_schema))}});
      out.push_back({{"functionDeclarations", std::move(decls)}});
      break;
    }
  }
  return base::compact_json(out);
}

struct Entry {
  ToolWire wire;
  std::size_t hash;
  std::vector<types::ToolDefinition> tools;
  std::shared_ptr<const std::string> text;
};

struct Cache {
  std::mutex mu;
  std::list<Entry> entries;  // most recently used first
  std::size_t hits = 0, misses = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::shared_ptr<const std::string> prepared_tools(ToolWire wire, const std::vector<types::ToolDefinition>& tools) {
  const std::size_t h = hash_tools(wire, tools);
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->wire != wire || it->hash != h || it->tools != tools) continue;
      ++c.hits;
      c.entries.splice(c.entries.begin(), c.entries, it);
      return it->text;
    }
    ++c.misses;
  }
  // Written outside the lock: two callers may both write a new set, and the later one's
  // entry simply stands beside the earlier until it ages out.
  auto text = std::make_shared<const std::string>(write_tools(wire, tools));
  std::lock_guard lock(c.mu);
  c.entries.push_front({wire, h, tools, text});
  std::size_t same_wire = 0;
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    if (it->wire == wire && ++same_wire > kPreparedToolSetCapacity) {
      it = c.entries.erase(it);
    } else {
      ++it;
    }
  }
  return text;
}

std::shared_ptr<const std::string> prepared_tools(ToolWire wire, const llm::ToolList& tools) {
  llm::ToolTextMemo* memo = tools.memo();
  if (memo == nullptr) return prepared_tools(wire, tools.vec());
  std::shared_ptr<const std::string>& slot = memo->by_wire.at(static_cast<std::size_t>(wire));
  {
    std::lock_guard lock(memo->mutex);
    if (slot) return slot;
  }
  auto text = prepared_tools(wire, tools.vec());
  std::lock_guard lock(memo->mutex);
  slot = text;
  return text;
}

PreparedToolStats prepared_tool_stats() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return {c.entries.size(), c.hits, c.misses};
}

std::string compact_json_with(const OJson& body, std::string_view key, const std::string& raw) {
  std::string out = "{";
  bool first = true;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += base::compact_json(OJson(it.key()));
    out += ':';
    if (it.key() == key) {
      out += raw;
    } else {
      out += base::compact_json(it.value());
    }
  }
  out += '}';
  return out;
}

}  // namespace kestovan::runtime::drivers::detail
