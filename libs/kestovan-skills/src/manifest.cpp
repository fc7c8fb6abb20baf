#include "kestovan/skills/manifest.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>

namespace kestovan::skills {

namespace {

struct ReadFail {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw ReadFail{std::move(text)}; }

std::string req_str(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) fail(fmt::format("missing field `{}`", key));
  auto v = n->value<std::string>();
  if (!n->is_string() || !v) fail(fmt::format("invalid type for `{}`: expected a string", key));
  return *v;
}

std::string opt_str(const toml::table& t, std::string_view key, std::string fallback = {}) {
  const toml::node* n = t.get(key);
  if (!n) return fallback;
  if (!n->is_string()) fail(fmt::format("invalid type for `{}`: expected a string", key));
  return *n->value<std::string>();
}

std::vector<std::string> str_list(const toml::table& t, std::string_view key) {
  std::vector<std::string> out;
  const toml::node* n = t.get(key);
  if (!n) return out;
  const toml::array* a = n->as_array();
  if (!a) fail(fmt::format("invalid type for `{}`: expected an array", key));
  for (const auto& e : *a) {
    if (!e.is_string()) fail(fmt::format("invalid type in `{}`: expected strings", key));
    out.push_back(*e.value<std::string>());
  }
  return out;
}

const toml::table* opt_table(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  if (!n->is_table()) fail(fmt::format("invalid type for `{}`: expected a table", key));
  return n->as_table();
}

nlohmann::json to_json(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = to_json(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& v : *a) arr.push_back(to_json(v));
    return arr;
  }
  if (auto s = n.value_exact<std::string>()) return *s;
  if (auto i = n.value_exact<std::int64_t>()) return *i;
  if (auto f = n.value_exact<double>()) return *f;
  if (auto b = n.value_exact<bool>()) return *b;
  // Dates and times have no JSON form: kept as their TOML text.
  std::ostringstream text;
  n.visit([&](const auto& v) {
    if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>)
      text << v;
  });
  return text.str();
}

struct WriteFail {
  std::string text;
};

void insert_json(toml::table& t, const std::string& key, const nlohmann::json& v);

toml::array json_array(const nlohmann::json& v) {
  toml::array a;
  for (const auto& e : v) {
    if (e.is_null()) throw WriteFail{"unsupported None value"};
    if (e.is_object()) {
      toml::table t;
      for (const auto& [k, x] : e.items()) insert_json(t, k, x);
      a.push_back(std::move(t));
    } else if (e.is_array()) {
      a.push_back(json_array(e));
    } else if (e.is_string()) {
      a.push_back(e.get<std::string>());
    } else if (e.is_boolean()) {
      a.push_back(e.get<bool>());
    } else if (e.is_number_integer()) {
      a.push_back(e.get<std::int64_t>());
    } else {
      a.push_back(e.get<double>());
    }
  }
  return a;
}

void insert_json(toml::table& t, const std::string& key, const nlohmann::json& v) {
  if (v.is_null()) throw WriteFail{"unsupported None value"};
  if (v.is_object()) {
    toml::table sub;
    for (const auto& [k, x] : v.items()) insert_json(sub, k, x);
    t.insert(key, std::move(sub));
  } else if (v.is_array()) {
    t.insert(key, json_array(v));
  } else if (v.is_string()) {
    t.insert(key, v.get<std::string>());
  } else if (v.is_boolean()) {
    t.insert(key, v.get<bool>());
  } else if (v.is_number_integer()) {
    t.insert(key, v.get<std::int64_t>());
  } else {
    t.insert(key, v.get<double>());
  }
}

toml::array toml_strings(const std::vector<std::string>& v) {
  toml::array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

SkillRuntime runtime_from(std::string_view text) {
  static constexpr std::pair<std::string_view, SkillRuntime> kNames[] = {
      {"python", SkillRuntime::Python}, {"wasm", SkillRuntime::Wasm},       {"node", SkillRuntime::Node},
      {"shell", SkillRuntime::Shell},   {"builtin", SkillRuntime::Builtin}, {"promptonly", SkillRuntime::PromptOnly}};
  for (const auto& [name, rt] : kNames)
    if (name == text) return rt;
  fail(fmt::format("unknown variant `{}`, expected one of `python`, `wasm`, `node`, `shell`, `builtin`, `promptonly`",
                   text));
}

}  // namespace

std::string_view runtime_name(SkillRuntime r) {
  switch (r) {
    case SkillRuntime::Python:
      return "python";
    case SkillRuntime::Wasm:
      return "wasm";
    case SkillRuntime::Node:
      return "node";
    case SkillRuntime::Shell:
      return "shell";
    case SkillRuntime::Builtin:
      return "builtin";
    case SkillRuntime::PromptOnly:
      return "promptonly";
  }
  return "promptonly";
}

std::string SkillError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return "Skill not found: " + detail;
    case Kind::InvalidManifest:
      return "Invalid skill manifest: " + detail;
    case Kind::AlreadyInstalled:
      return "Skill already installed: " + detail;
    case Kind::RuntimeNotAvailable:
      return "Runtime not available: " + detail;
    case Kind::ExecutionFailed:
      return "Skill execution failed: " + detail;
    case Kind::Io:
      return "IO error: " + detail;
    case Kind::Network:
      return "Network error: " + detail;
    case Kind::RateLimited:
      return "Rate limited by Skeinry \u2014 please wait a moment and try again: " + detail;
    case Kind::TomlParse:
      return "TOML parse error: " + detail;
    case Kind::YamlParse:
      return "YAML parse error: " + detail;
    case Kind::SecurityBlocked:
      return "Security blocked: " + detail;
  }
  return detail;
}

SkillResult<SkillManifest> parse_manifest(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream where;
    where << e.source().begin;
    return std::unexpected(
        SkillError{SkillError::Kind::TomlParse, std::string(e.description()) + " at " + where.str()});
  }
  try {
    SkillManifest m;
    const toml::table* skill = opt_table(doc, "skill");
    if (!skill) fail("missing field `skill`");
    m.skill.name = req_str(*skill, "name");
    m.skill.version = opt_str(*skill, "version", default_version());
    m.skill.description = opt_str(*skill, "description");
    m.skill.author = opt_str(*skill, "author");
    m.skill.license = opt_str(*skill, "license");
    m.skill.tags = str_list(*skill, "tags");
    if (const toml::table* rt = opt_table(doc, "runtime")) {
      if (rt->get("type")) m.runtime.type = runtime_from(req_str(*rt, "type"));
      m.runtime.entry = opt_str(*rt, "entry");
    }
    if (const toml::table* tools = opt_table(doc, "tools"))
      if (const toml::node* provided = tools->get("provided")) {
        const toml::array* list = provided->as_array();
        if (!list) fail("invalid type for `provided`: expected an array");
        for (const auto& e : *list) {
          const toml::table* t = e.as_table();
          if (!t) fail("invalid type in `provided`: expected tables");
          SkillToolDef def;
          def.name = req_str(*t, "name");
          def.description = req_str(*t, "description");
          const toml::node* schema = t->get("input_schema");
          if (!schema) fail("missing field `input_schema`");
          def.input_schema = to_json(*schema);
          m.tools.push_back(std::move(def));
        }
      }
    if (const toml::table* r = opt_table(doc, "requirements")) {
      m.requirements.tools = str_list(*r, "tools");
      m.requirements.capabilities = str_list(*r, "capabilities");
    }
    if (doc.get("prompt_context")) m.prompt_context = opt_str(doc, "prompt_context");
    if (const toml::table* s = opt_table(doc, "source")) {
      if (!s->get("type")) fail("missing field `type`");
      const std::string type = req_str(*s, "type");
      SkillSource src;
      if (type == "native")
        src.kind = SkillSource::Kind::Native;
      else if (type == "bundled")
        src.kind = SkillSource::Kind::Bundled;
      else if (type == "marrow_ix")
        src.kind = SkillSource::Kind::Marrowix;
      else if (type == "skein_ry") {
        src.kind = SkillSource::Kind::Skeinry;
        src.slug = req_str(*s, "slug");
        src.version = req_str(*s, "version");
      } else
        fail(fmt::format("unknown variant `{}`, expected one of `native`, `bundled`, `marrow_ix`, `skein_ry`", type));
      m.source = std::move(src);
    }
    return m;
  } catch (const ReadFail& f) {
    return std::unexpected(SkillError{SkillError::Kind::TomlParse, f.text});
  }
}

SkillResult<std::string> write_manifest(const SkillManifest& m) {
  try {
    toml::table doc;
    if (m.prompt_context) doc.insert("prompt_context", *m.prompt_context);
    toml::table skill;
    skill.insert("name", m.skill.name);
    skill.insert("version", m.skill.version);
    skill.insert("description", m.skill.description);
    skill.insert("author", m.skill.author);
    skill.insert("license", m.skill.license);
    skill.insert("tags", toml_strings(m.skill.tags));
    doc.insert("skill", std::move(skill));
    toml::table rt;
    rt.insert("type", std::string(runtime_name(m.runtime.type)));
    rt.insert("entry", m.runtime.entry);
    doc.insert("runtime", std::move(rt));
    toml::array provided;
    for (const auto& t : m.tools) {
      toml::table e;
      e.insert("name", t.name);
      e.insert("description", t.description);
      insert_json(e, "input_schema", t.input_schema);
      provided.push_back(std::move(e));
    }
    toml::table tools;
    tools.insert("provided", std::move(provided));
    doc.insert("tools", std::move(tools));
    toml::table req;
    req.insert("tools", toml_strings(m.requirements.tools));
    req.insert("capabilities", toml_strings(m.requirements.capabilities));
    doc.insert("requirements", std::move(req));
    if (m.source) {
      toml::table s;
      switch (m.source->kind) {
        case SkillSource::Kind::Native:
          s.insert("type", "native");
          break;
        case SkillSource::Kind::Bundled:
          s.insert("type", "bundled");
          break;
        case SkillSource::Kind::Marrowix:
          s.insert("type", "marrow_ix");
          break;
        case SkillSource::Kind::Skeinry:
          s.insert("type", "skein_ry");
          s.insert("slug", m.source->slug);
          s.insert("version", m.source->version);
          break;
      }
      doc.insert("source", std::move(s));
    }
    std::ostringstream out;
    out << doc << '\n';
    return out.str();
  } catch (const WriteFail& f) {
    return std::unexpected(SkillError{SkillError::Kind::InvalidManifest, "TOML serialize: " + f.text});
  }
}

}  // namespace kestovan::skills
