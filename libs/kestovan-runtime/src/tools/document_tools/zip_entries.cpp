#include "tools/document_tools/zip_entries.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>

namespace kestovan::runtime::tools::document_tools {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string zip_archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("unreadable archive");
}

}  // namespace

std::expected<std::map<std::string, std::string>, ZipFailure> read_zip_entries(
    std::string_view bytes, const std::function<bool(std::string_view)>& wanted, bool stop_after_first) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return std::unexpected(ZipFailure{ZipFailure::Stage::Open, "out of memory"});
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(ZipFailure{ZipFailure::Stage::Open, zip_archive_error(a.get())});
  std::map<std::string, std::string> out;
  std::uint64_t unpacked = 0;
  std::size_t visited = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      // A file that is no archive at all fails on its first header.
      auto stage = visited == 0 ? ZipFailure::Stage::Open : ZipFailure::Stage::Entry;
      return std::unexpected(ZipFailure{stage, zip_archive_error(a.get())});
    }
    if (++visited > kMaxZipEntries)
      return std::unexpected(ZipFailure{ZipFailure::Stage::Entry, fmt::format("more than {} entries", kMaxZipEntries)});
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    if (!wanted(name) || out.contains(name)) continue;
    std::string data;
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return std::unexpected(ZipFailure{ZipFailure::Stage::Data, zip_archive_error(a.get())});
      if (n == 0) break;
      unpacked += static_cast<std::uint64_t>(n);
      if (unpacked > kMaxZipUnpackedBytes)
        return std::unexpected(ZipFailure{ZipFailure::Stage::Data,
                                          fmt::format("archive unpacks to more than {} bytes", kMaxZipUnpackedBytes)});
      data.append(buf, static_cast<std::size_t>(n));
    }
    out.emplace(name, std::move(data));
    if (stop_after_first) break;
  }
  if (visited == 0 && bytes.size() > 0 && out.empty()) {
    // libarchive reads a stream without a single local header as an empty archive.
    if (archive_format(a.get()) == 0) return std::unexpected(ZipFailure{ZipFailure::Stage::Open, "not a ZIP archive"});
  }
  return out;
}

}  // namespace kestovan::runtime::tools::document_tools
