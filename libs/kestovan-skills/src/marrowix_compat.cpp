#include "kestovan/skills/marrowix_compat.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/base/file.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/tool_compat.hpp"

namespace kestovan::skills::marrowix_compat {

namespace fs = std::filesystem;

namespace {

SkillError yaml_error(std::string text) { return {SkillError::Kind::YamlParse, std::move(text)}; }

struct FrontmatterFail {
  std::string text;
};

// Keys given twice are refused: the reader itself keeps the last.
void check_unique_keys(const YAML::Node& map) {
  if (!map.IsMap()) return;
  std::set<std::string> seen;
  for (const auto& kv : map) {
    const std::string key = kv.first.as<std::string>();
    if (!seen.insert(key).second) throw FrontmatterFail{"duplicate field `" + key + "`"};
  }
}

std::string text_of(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) throw FrontmatterFail{std::string("invalid type for `") + key + "`: expected a string"};
  return n.as<std::string>();
}

std::vector<std::string> texts_of(const YAML::Node& map, const char* key) {
  std::vector<std::string> out;
  const YAML::Node n = map[key];
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) throw FrontmatterFail{std::string("invalid type for `") + key + "`: expected a sequence"};
  for (const auto& e : n) out.push_back(e.as<std::string>());
  return out;
}

SkillMdFrontmatter read_frontmatter(const std::string& yaml) {
  std::vector<YAML::Node> docs = YAML::LoadAll(yaml);
  if (docs.size() != 1) throw FrontmatterFail{docs.empty() ? "no document" : "more than one document"};
  const YAML::Node& root = docs.front();
  if (!root.IsMap()) throw FrontmatterFail{"the front matter is not a mapping"};
  check_unique_keys(root);
  SkillMdFrontmatter fm;
  fm.name = text_of(root, "name");
  fm.description = text_of(root, "description");
  const YAML::Node meta = root["metadata"];
  if (meta && !meta.IsNull()) {
    if (!meta.IsMap()) throw FrontmatterFail{"invalid type for `metadata`: expected a mapping"};
    check_unique_keys(meta);
    const YAML::Node mx = meta["marrowix"];
    if (mx && !mx.IsNull()) {
      if (!mx.IsMap()) throw FrontmatterFail{"invalid type for `marrowix`: expected a mapping"};
      check_unique_keys(mx);
      fm.has_marrowix = true;
      if (const YAML::Node req = mx["requires"]; req && !req.IsNull()) {
        check_unique_keys(req);
        fm.bins = texts_of(req, "bins");
        fm.env = texts_of(req, "env");
      }
      if (const YAML::Node cmds = mx["commands"]; cmds && !cmds.IsNull()) {
        if (!cmds.IsSequence()) throw FrontmatterFail{"invalid type for `commands`: expected a sequence"};
        for (const auto& c : cmds) {
          check_unique_keys(c);
          fm.commands.push_back({text_of(c, "name"), text_of(c, "description")});
        }
      }
    }
  }
  return fm;
}

ConvertedSkillMd convert(std::string name, const SkillMdFrontmatter& fm, std::string body, bool bundled) {
  ConvertedSkillMd out;
  std::vector<SkillToolDef> tools;
  if (fm.has_marrowix) {
    out.required_bins = fm.bins;
    out.required_env = fm.env;
    for (const auto& c : fm.commands) {
      if (c.name.empty()) continue;
      std::string tool;
      if (auto mapped = types::map_tool_name(c.name)) {
        tool = std::string(*mapped);
        out.tool_mappings.emplace_back(c.name, tool);
      } else if (types::is_known_duskwell_tool(c.name)) {
        tool = c.name;
      } else {
        tool = c.name;
        std::replace(tool.begin(), tool.end(), '-', '_');
      }
      SkillToolDef def;
      def.name = std::move(tool);
      def.description = c.description.empty() ? "Execute " + c.name + " command" : c.description;
      def.input_schema = {{"type", "object"},
                          {"properties", {{"input", {{"type", "string"}, {"description", "Input for the command"}}}}}};
      tools.push_back(std::move(def));
    }
  }
  SkillManifest& m = out.manifest;
  m.skill.name = std::move(name);
  m.skill.version = default_version();
  m.skill.description = fm.description;
  if (bundled) {
    m.skill.author = "Duskwell";
    m.skill.license = "Apache-2.0";
    m.skill.tags = {"bundled", "prompt-only"};
    m.source = SkillSource{SkillSource::Kind::Bundled, {}, {}};
  } else {
    m.skill.tags = {"marrowix-compat", "prompt-only"};
    m.source = SkillSource{SkillSource::Kind::Marrowix, {}, {}};
  }
  m.tools = std::move(tools);
  m.prompt_context = body;
  out.prompt_context = std::move(body);
  return out;
}

}  // namespace

SkillResult<std::pair<SkillMdFrontmatter, std::string>> parse_skillmd_str(std::string_view content) {
  std::string text;
  text.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text.push_back(content[i]);
  }
  std::string_view rest = base::utf8::trim_start(text);
  if (rest.size() <= 2 || !rest.starts_with("---"))
    return std::unexpected(yaml_error("SKILL.md must start with YAML frontmatter (---)"));
  rest.remove_prefix(3);
  const auto close = rest.find("\n---");
  if (close == std::string_view::npos)
    return std::unexpected(yaml_error("Missing closing --- in SKILL.md frontmatter"));
  const std::string yaml(rest.substr(0, close));
  std::string body(base::utf8::trim(rest.substr(close + 4)));
  try {
    return std::pair{read_frontmatter(yaml), std::move(body)};
  } catch (const FrontmatterFail& f) {
    return std::unexpected(yaml_error("Invalid YAML frontmatter: " + f.text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(yaml_error(std::string("Invalid YAML frontmatter: ") + e.what()));
  }
}

bool detect_skillmd(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "SKILL.md", ec);
}

SkillResult<ConvertedSkillMd> convert_skillmd(const fs::path& dir) {
  auto text = base::read_file(dir / "SKILL.md");
  if (!text) return std::unexpected(SkillError{SkillError::Kind::Io, text.error().message()});
  if (!base::utf8::is_valid(*text))
    return std::unexpected(SkillError{SkillError::Kind::Io, "stream did not contain valid UTF-8"});
  auto parsed = parse_skillmd_str(*text);
  if (!parsed) return std::unexpected(parsed.error());
  std::string name = parsed->first.name;
  if (name.empty()) {
    const fs::path last = dir.filename().empty() ? dir.parent_path().filename() : dir.filename();
    const std::string s = last.string();
    name = s.empty() || s == ".." || s == "." || !base::utf8::is_valid(s) ? "unnamed-skill" : s;
  }
  auto out = convert(std::move(name), parsed->first, std::move(parsed->second), false);
  base::logger("kestovan_skills::marrowix_compat")
      ->info("Converted SKILL.md: {} ({} tools, {} translations)", out.manifest.skill.name, out.manifest.tools.size(),
             out.tool_mappings.size());
  return out;
}

SkillResult<ConvertedSkillMd> convert_skillmd_str(std::string_view fallback_name, std::string_view content) {
  auto parsed = parse_skillmd_str(content);
  if (!parsed) return std::unexpected(parsed.error());
  std::string name = parsed->first.name.empty() ? std::string(fallback_name) : parsed->first.name;
  return convert(std::move(name), parsed->first, std::move(parsed->second), true);
}

SkillResult<void> write_prompt_context(const fs::path& dir, std::string_view text) {
  std::ofstream out(dir / "prompt_context.md", std::ios::binary | std::ios::trunc);
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())))
    return std::unexpected(SkillError{SkillError::Kind::Io, "cannot write prompt_context.md"});
  return {};
}

SkillResult<void> write_duskwell_manifest(const fs::path& dir, const SkillManifest& manifest) {
  auto text = write_manifest(manifest);
  if (!text) return std::unexpected(text.error());
  // The folder is the user's own; the file is rewritten whole through ".tmp".
  if (auto w = base::write_file_atomic(dir / "skill.toml", *text); !w)
    return std::unexpected(SkillError{SkillError::Kind::Io, w.error().message()});
  return {};
}

namespace {

bool file_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links: a dangling one is absent
}

std::string package_text(const nlohmann::json& pkg, const char* key, std::string fallback) {
  if (!pkg.is_object()) return fallback;
  auto it = pkg.find(key);
  return it != pkg.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

bool detect_marrowix_skill(const fs::path& dir) {
  return file_present(dir / "package.json") &&
         (file_present(dir / "index.ts") || file_present(dir / "index.js") || file_present(dir / "dist" / "index.js"));
}

SkillResult<SkillManifest> convert_marrowix_skill(const fs::path& dir) {
  auto text = base::read_file(dir / "package.json");
  if (!text) return std::unexpected(SkillError{SkillError::Kind::Io, text.error().message()});
  nlohmann::json pkg;
  try {
    pkg = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        SkillError{SkillError::Kind::InvalidManifest, fmt::format("Invalid package.json: {}", e.what())});
  }
  SkillManifest m;
  m.skill.name = package_text(pkg, "name", "unnamed-skill");
  m.skill.version = package_text(pkg, "version", "0.1.0");
  m.skill.description = package_text(pkg, "description", "");
  m.skill.author = package_text(pkg, "author", "");
  m.skill.license = package_text(pkg, "license", "MIT");
  m.skill.tags = {"marrowix-compat"};
  if (file_present(dir / "dist" / "index.js"))
    m.runtime = {SkillRuntime::Node, "dist/index.js"};
  else if (file_present(dir / "index.js"))
    m.runtime = {SkillRuntime::Node, "index.js"};
  else if (file_present(dir / "index.ts"))
    return std::unexpected(
        SkillError{SkillError::Kind::RuntimeNotAvailable,
                   "TypeScript skill needs to be compiled first. Run `npm run build` in the skill directory."});
  else
    return std::unexpected(SkillError{SkillError::Kind::InvalidManifest, "No index.js or dist/index.js found"});

  const nlohmann::json object_schema{{"type", "object"}};
  if (pkg.is_object() && pkg.contains("marrowix")) {
    const nlohmann::json& mx = pkg["marrowix"];
    if (mx.is_object() && mx.contains("tools") && mx["tools"].is_array())
      for (const nlohmann::json& t : mx["tools"]) {
        SkillToolDef def{"unnamed", "", object_schema};
        if (t.is_object()) {
          def.name = package_text(t, "name", "unnamed");
          def.description = package_text(t, "description", "");
          if (auto it = t.find("input_schema"); it != t.end()) def.input_schema = *it;
        }
        m.tools.push_back(std::move(def));
      }
  } else {
    std::string tool = m.skill.name;
    std::replace(tool.begin(), tool.end(), '-', '_');
    m.tools.push_back(
        {tool, m.skill.description.empty() ? fmt::format("Execute the {} skill", m.skill.name) : m.skill.description,
         nlohmann::json{{"type", "object"},
                        {"properties", {{"input", {{"type", "string"}, {"description", "Input for the skill"}}}}},
                        {"required", {"input"}}}});
  }
  m.source = SkillSource{SkillSource::Kind::Marrowix, "", ""};
  base::logger("kestovan_skills::marrowix_compat")
      ->info("Converted Marrowix skill: {} ({} tools)", m.skill.name, m.tools.size());
  return m;
}

}  // namespace kestovan::skills::marrowix_compat
