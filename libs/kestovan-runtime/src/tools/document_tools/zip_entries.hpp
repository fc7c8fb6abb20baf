#pragma once
// ZIP archives held in memory, read through libarchive within fixed bounds: the number of
// entries visited and the bytes unpacked, so a small archive cannot expand without end.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools::document_tools {

inline constexpr std::size_t kMaxZipEntries = 10'000;
inline constexpr std::uint64_t kMaxZipUnpackedBytes = 256ull * 1024 * 1024;

struct ZipFailure {
  enum class Stage { Open, Entry, Data } stage;
  std::string text;
};

// The entries whose names `wanted` accepts, by name (the first of a repeated name wins), read
// whole. With `stop_after_first`, the visit ends at the first accepted entry.
std::expected<std::map<std::string, std::string>, ZipFailure> read_zip_entries(
    std::string_view bytes, const std::function<bool(std::string_view)>& wanted, bool stop_after_first = false);

}  // namespace kestovan::runtime::tools::document_tools
