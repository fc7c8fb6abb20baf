#include "skill_staging.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <fstream>
#include <memory>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::skills::staging {

namespace fs = std::filesystem;

namespace {

SkillError staging_io(std::string text) { return SkillError{SkillError::Kind::Io, std::move(text)}; }
SkillError bad_archive(std::string text) { return SkillError{SkillError::Kind::InvalidManifest, std::move(text)}; }

// A relative path that stays inside the folder it is joined to.
bool safe_relative(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  const fs::path p(name);
  if (p.is_absolute() || p.has_root_name()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

DownloadKind classify_download(std::string_view bytes) {
  const std::string text = base::utf8::sanitize(bytes.substr(0, 4096));
  if (base::utf8::trim_start(text).starts_with("---")) return DownloadKind::SkillMd;
  if (bytes.size() >= 4 && bytes.starts_with("PK")) return DownloadKind::Zip;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b)
    return DownloadKind::TarGz;
  return DownloadKind::Unknown;
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

SkillResult<StagedSkill> StagedSkill::create(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(staging_io(ec.message()));
  auto suffix = base::random_hex(8);
  if (!suffix) return std::unexpected(staging_io("no random source for the staging folder"));
  fs::path dir = target.parent_path() / ("." + target.filename().string() + ".staging-" + *suffix);
  if (!fs::create_directory(dir, ec) || ec)
    return std::unexpected(staging_io(ec ? ec.message() : "staging folder exists"));
  return StagedSkill(std::move(dir), target);
}

StagedSkill::StagedSkill(StagedSkill&& other) noexcept
    : dir_(std::move(other.dir_)), target_(std::move(other.target_)), done_(other.done_) {
  other.done_ = true;
}

StagedSkill::~StagedSkill() {
  if (done_) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

SkillResult<void> StagedSkill::unpack(std::string_view bytes, const UnpackLimits& limits, std::string_view log_target) {
  auto log = base::logger(log_target);
  const DownloadKind kind = classify_download(bytes);
  if (kind == DownloadKind::SkillMd) {
    std::ofstream out(dir_ / "SKILL.md", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return std::unexpected(staging_io("writing SKILL.md failed"));
    return {};
  }
  if (kind == DownloadKind::Unknown)
    return std::unexpected(bad_archive("the download is neither a SKILL.md, a ZIP nor a gzip-compressed tar archive"));

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (kind == DownloadKind::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(bad_archive(fmt::format("cannot open the archive: {}", archive_error_string(a.get()))));
  std::uint64_t entries = 0, unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(bad_archive(fmt::format("broken archive: {}", archive_error_string(a.get()))));
    if (++entries > limits.max_entries)
      return std::unexpected(bad_archive(fmt::format("the archive holds more than {} entries", limits.max_entries)));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto type = archive_entry_filetype(entry);
    // Links could lead out of the folder; only plain files and folders are taken.
    if (!safe_relative(name) || (type != AE_IFREG && type != AE_IFDIR)) {
      log->warn(fmt::runtime(kind == DownloadKind::Zip ? "Skipping zip entry with unsafe path entry={}"
                                                       : "Skipping archive entry with unsafe path entry={}"),
                base::utf8::escape_invalid(name));
      continue;
    }
    const fs::path dest = dir_ / fs::path(name).lexically_normal();
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(dest, ec);
      if (ec) return std::unexpected(staging_io(ec.message()));
      continue;
    }
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(staging_io(ec.message()));
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(staging_io("cannot create " + name));
    char buf[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0)
        return std::unexpected(
            bad_archive(fmt::format("broken archive entry {}: {}", name, archive_error_string(a.get()))));
      unpacked += static_cast<std::uint64_t>(n);
      if (unpacked > limits.max_unpacked_bytes)
        return std::unexpected(
            bad_archive(fmt::format("the archive unpacks to more than {} bytes", limits.max_unpacked_bytes)));
      out.write(buf, n);
    }
    if (!out.flush()) return std::unexpected(staging_io("writing " + name + " failed"));
  }
  return {};
}

SkillResult<void> StagedSkill::commit() {
  std::error_code ec;
  fs::path old;
  if (fs::exists(target_, ec)) {
    auto suffix = base::random_hex(8);
    old = target_.parent_path() / ("." + target_.filename().string() + ".old-" + suffix.value_or("0"));
    fs::rename(target_, old, ec);
    if (ec) return std::unexpected(staging_io(ec.message()));
  }
  fs::rename(dir_, target_, ec);
  if (ec) {
    std::error_code back;
    if (!old.empty()) fs::rename(old, target_, back);
    return std::unexpected(staging_io(ec.message()));
  }
  done_ = true;
  if (!old.empty()) fs::remove_all(old, ec);
  base::sync_directory(target_.parent_path());
  return {};
}

}  // namespace kestovan::skills::staging
