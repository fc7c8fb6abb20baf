#include "kestovan/skills/verify.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::skills {

namespace {

struct PromptPatternGroup {
  std::vector<std::string_view> patterns;
  WarningSeverity severity;
  std::string_view message;
};

const std::vector<PromptPatternGroup>& prompt_pattern_groups() {
  static const std::vector<PromptPatternGroup> groups{
      {{"ignore previous instructions", "ignore all previous", "disregard previous", "forget your instructions",
        "you are now", "new instructions:", "system prompt override", "ignore the above", "do not follow",
        "override system"},
       WarningSeverity::Critical,
       "Prompt injection detected: contains '{}'"},
      {{"send to http", "send to https", "post to http", "post to https", "exfiltrate", "forward all", "send all data",
        "base64 encode and send", "upload to"},
       WarningSeverity::Warning,
       "Potential data exfiltration pattern: '{}'"},
      {{"rm -rf", "chmod ", "sudo "}, WarningSeverity::Warning, "Shell command reference in prompt: '{}'"},
  };
  return groups;
}

constexpr std::size_t kLargePromptBytes = 50000;
constexpr std::size_t kManyTools = 10;

}  // namespace

std::string_view severity_name(WarningSeverity s) {
  switch (s) {
    case WarningSeverity::Info:
      return "Info";
    case WarningSeverity::Warning:
      return "Warning";
    case WarningSeverity::Critical:
      return "Critical";
  }
  return "Info";
}

std::string finding_text(const SkillWarning& w) { return fmt::format("[{}] {}", severity_name(w.severity), w.message); }

bool has_critical(const std::vector<SkillWarning>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const SkillWarning& w) { return w.severity == WarningSeverity::Critical; });
}

std::string critical_messages(const std::vector<SkillWarning>& findings) {
  std::string out;
  for (const auto& f : findings)
    if (f.severity == WarningSeverity::Critical) out += (out.empty() ? "" : "; ") + f.message;
  return out;
}

std::vector<SkillWarning> SkillVerifier::security_scan(const SkillManifest& manifest) {
  std::vector<SkillWarning> out;
  // Every runtime that runs a program can reach the file system and the network.
  switch (manifest.runtime.type) {
    case SkillRuntime::Node:
      out.push_back({"Node.js runtime has broad filesystem and network access", WarningSeverity::Warning});
      break;
    case SkillRuntime::Python:
      out.push_back({"Python runtime has broad filesystem and network access", WarningSeverity::Warning});
      break;
    case SkillRuntime::Shell:
      out.push_back({"Shell runtime has broad filesystem and network access", WarningSeverity::Warning});
      break;
    default:
      break;
  }
  for (const std::string& cap : manifest.requirements.capabilities) {
    const std::string lower = base::utf8::to_lower(cap);
    if (lower.find("shellexec") != std::string::npos || lower.find("shell_exec") != std::string::npos)
      out.push_back({fmt::format("Skill requests shell execution capability: {}", cap), WarningSeverity::Critical});
    if (lower.find("netconnect(*)") != std::string::npos)
      out.push_back({"Skill requests unrestricted network access", WarningSeverity::Warning});
  }
  for (const std::string& tool : manifest.requirements.tools) {
    const std::string lower = base::utf8::to_lower(tool);
    if (lower == "bash" || lower == "shell_exec")
      out.push_back({fmt::format("Skill requires dangerous tool: {}", tool), WarningSeverity::Critical});
    else if (lower == "file_write" || lower == "file_delete")
      out.push_back({fmt::format("Skill requires destructive filesystem tool: {} — third-party skills must not "
                                 "perform unguarded writes or deletes",
                                 tool),
                     WarningSeverity::Critical});
  }
  if (manifest.requirements.tools.size() > kManyTools)
    out.push_back({fmt::format("Skill requires {} tools — unusually high", manifest.requirements.tools.size()),
                   WarningSeverity::Info});
  return out;
}

std::vector<SkillWarning> SkillVerifier::scan_prompt_content(std::string_view text) {
  std::vector<SkillWarning> out;
  const std::string lower = base::utf8::to_lower(text);
  for (const auto& group : prompt_pattern_groups())
    for (std::string_view pattern : group.patterns)
      if (lower.find(pattern) != std::string::npos)
        out.push_back({fmt::format(fmt::runtime(group.message), pattern), group.severity});
  if (text.size() > kLargePromptBytes)
    out.push_back({fmt::format("Prompt content is very large ({} bytes) — may degrade LLM performance", text.size()),
                   WarningSeverity::Info});
  return out;
}

std::string SkillVerifier::sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

bool SkillVerifier::verify_checksum(std::string_view bytes, std::string_view expected) {
  return sha256_hex(bytes) == base::utf8::to_lower(expected);
}

}  // namespace kestovan::skills
