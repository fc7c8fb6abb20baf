#pragma once
// Fixtures of the dashboard tests (a test that includes it links libarchive): copies of the
// page parts on disk, ZIP bundles built entry by entry (links, odd names and all), and
// releases signed with the test key.

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/crypto.hpp"
#include "kestovan/dashboard/assemble.hpp"
#include "kestovan/dashboard/sideload.hpp"
#include "support/dashboard_signer.hpp"

namespace kestovan::dashboard_test {

namespace fs = std::filesystem;

inline std::vector<std::string_view> all_parts() {
  std::vector<std::string_view> out{dashboard::HEAD_PART, dashboard::BODY_PART};
  for (auto n : dashboard::CSS_PARTS) out.push_back(n);
  for (auto n : dashboard::VENDOR_JS_PARTS) out.push_back(n);
  for (auto n : dashboard::APP_JS_PARTS) out.push_back(n);
  return out;
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void write_embedded_parts(const fs::path& root) {
  for (auto name : all_parts()) write_file(root / std::string(name), dashboard::embedded_part(name));
}

struct ZipEntry {
  std::string name;
  std::string data;
  enum class Type { File, Dir, Symlink } type = Type::File;
};

// A ZIP archive of the entries, written by libarchive.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.type == ZipEntry::Type::Dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.type == ZipEntry::Type::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.data.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.type == ZipEntry::Type::File) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A whole bundle: every part, with `marker` in the body so a test can tell bundles apart.
inline std::vector<ZipEntry> bundle_entries(std::string_view marker, std::string_view prefix = "") {
  std::vector<ZipEntry> out;
  for (auto name : all_parts()) {
    std::string text(dashboard::embedded_part(name));
    if (name == dashboard::BODY_PART) text += "<p id=\"bundle\">" + std::string(marker) + "</p>\n";
    out.push_back({std::string(prefix) + std::string(name), std::move(text)});
  }
  out.push_back({std::string(prefix) + "manifest.json", "{\"name\": \"" + std::string(marker) + "\"}"});
  return out;
}

// The release of `zip` served from `url`, signed with the test key over the digest text as
// the feed lists it.
inline dashboard::DashboardRelease signed_release(std::string version, std::string url, std::string_view zip,
                                                  const test::DashboardSigner& signer = test::DashboardSigner()) {
  dashboard::DashboardRelease r{std::move(version), std::move(url), base::sha256_hex(zip), std::nullopt};
  r.signature = signer.sign_base64(r.sha256);
  return r;
}

}  // namespace kestovan::dashboard_test
