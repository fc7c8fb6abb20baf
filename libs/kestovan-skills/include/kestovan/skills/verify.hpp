#pragma once
// The safety review every skill from outside passes before it is installed or loaded. It never
// refuses anything itself: callers refuse a skill with one Critical finding and log the rest.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/skills/manifest.hpp"

namespace kestovan::skills {

enum class WarningSeverity : std::uint8_t { Info, Warning, Critical };
std::string_view severity_name(WarningSeverity);

struct SkillWarning {
  std::string message;
  WarningSeverity severity = WarningSeverity::Info;
  friend bool operator==(const SkillWarning&, const SkillWarning&) = default;
};

// "[Severity] message", the form findings are logged in.
std::string finding_text(const SkillWarning&);
bool has_critical(const std::vector<SkillWarning>&);
// The messages of the Critical findings, in order, joined with "; ".
std::string critical_messages(const std::vector<SkillWarning>&);

struct SkillVerifier {
  // The runtime and the declared requirements of a manifest.
  static std::vector<SkillWarning> security_scan(const SkillManifest& manifest);
  // Prompt text that would go into an agent's system prompt.
  static std::vector<SkillWarning> scan_prompt_content(std::string_view text);
  // The SHA-256 of the bytes equals `expected` (hex, either case, nothing trimmed).
  static bool verify_checksum(std::string_view bytes, std::string_view expected);
  static std::string sha256_hex(std::string_view bytes);
};

}  // namespace kestovan::skills
