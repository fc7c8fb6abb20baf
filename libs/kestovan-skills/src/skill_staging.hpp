#pragma once
// Installing a downloaded skill: the download (a SKILL.md text, a ZIP or a gzip-compressed tar
// archive) is unpacked into a staging folder beside the target, bounded in entries and unpacked
// size, with every path kept inside; the caller scans and completes the staged folder, and only
// then is it renamed into place. A failure removes the staging folder, so nothing is left.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kestovan/skills/manifest.hpp"

namespace kestovan::skills::staging {

struct UnpackLimits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_unpacked_bytes = 256ull * 1024 * 1024;
};

enum class DownloadKind { SkillMd, Zip, TarGz, Unknown };
DownloadKind classify_download(std::string_view bytes);

// A name usable as one folder: not empty, not "." or "..", no separators or NUL.
bool is_plain_component(std::string_view name);

// A staging folder beside `target`, removed when the object goes unless committed.
class StagedSkill {
 public:
  static SkillResult<StagedSkill> create(const std::filesystem::path& target);
  StagedSkill(StagedSkill&&) noexcept;
  StagedSkill& operator=(StagedSkill&&) = delete;
  ~StagedSkill();

  const std::filesystem::path& dir() const { return dir_; }
  // Writes the download into the staging folder by its kind; `log_target` names the logger.
  SkillResult<void> unpack(std::string_view bytes, const UnpackLimits& limits, std::string_view log_target);
  // Puts the staged folder at the target, replacing a folder already there as a whole.
  SkillResult<void> commit();

 private:
  StagedSkill(std::filesystem::path dir, std::filesystem::path target)
      : dir_(std::move(dir)), target_(std::move(target)) {}
  std::filesystem::path dir_, target_;
  bool done_ = false;
};

}  // namespace kestovan::skills::staging
