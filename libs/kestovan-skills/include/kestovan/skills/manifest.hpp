#pragma once
// One skill as the system loads it (`skill.toml`), its runtimes and origins, and the skills
// library's error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::skills {

struct SkillError {
  enum class Kind : std::uint8_t {
    NotFound,
    InvalidManifest,
    AlreadyInstalled,
    RuntimeNotAvailable,
    ExecutionFailed,
    Io,
    Network,
    RateLimited,
    TomlParse,
    YamlParse,
    SecurityBlocked,
  };
  Kind kind = Kind::Io;
  std::string detail;
  std::string to_string() const;
  friend bool operator==(const SkillError&, const SkillError&) = default;
};

template <class T>
using SkillResult = std::expected<T, SkillError>;

enum class SkillRuntime : std::uint8_t { Python, Wasm, Node, Shell, Builtin, PromptOnly };
std::string_view runtime_name(SkillRuntime);

struct SkillMeta {
  std::string name;
  std::string version = "0.1.0";
  std::string description;
  std::string author;
  std::string license;
  std::vector<std::string> tags;
  friend bool operator==(const SkillMeta&, const SkillMeta&) = default;
};

struct SkillRuntimeConfig {
  SkillRuntime type = SkillRuntime::PromptOnly;
  std::string entry;
  friend bool operator==(const SkillRuntimeConfig&, const SkillRuntimeConfig&) = default;
};

struct SkillToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  friend bool operator==(const SkillToolDef&, const SkillToolDef&) = default;
};

struct SkillRequirements {
  std::vector<std::string> tools;
  std::vector<std::string> capabilities;
  friend bool operator==(const SkillRequirements&, const SkillRequirements&) = default;
};

struct SkillSource {
  enum class Kind : std::uint8_t { Native, Bundled, Marrowix, Skeinry };
  Kind kind = Kind::Native;
  std::string slug;     // Skeinry
  std::string version;  // Skeinry
  friend bool operator==(const SkillSource&, const SkillSource&) = default;
};

struct SkillManifest {
  SkillMeta skill;
  SkillRuntimeConfig runtime;
  std::vector<SkillToolDef> tools;  // [[tools.provided]]
  SkillRequirements requirements;
  std::optional<std::string> prompt_context;
  std::optional<SkillSource> source;
  friend bool operator==(const SkillManifest&, const SkillManifest&) = default;
};

inline std::string default_version() { return "0.1.0"; }

SkillResult<SkillManifest> parse_manifest(std::string_view toml_text);
// The pretty TOML form; a JSON null in a schema cannot be written (InvalidManifest).
SkillResult<std::string> write_manifest(const SkillManifest& manifest);

}  // namespace kestovan::skills
