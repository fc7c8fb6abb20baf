#pragma once
// Whole-file reads that refuse files larger than a cap, so a control or state file that has
// grown out of bounds is never read whole. Each refusal for size is counted.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace kestovan::runtime::tools {

struct BoundedReadTooLarge {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t max = 0;
};

struct BoundedReadInvalidUtf8 {
  std::string bytes;
  std::size_t valid_up_to = 0;  // position of the first invalid sequence
};

using BoundedReadError = std::variant<std::error_code, BoundedReadTooLarge, BoundedReadInvalidUtf8>;

std::expected<std::string, BoundedReadError> read_file_bytes_bounded(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes);
std::expected<std::string, BoundedReadError> read_file_string_bounded(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes);

// How many reads were refused for size ("json_read_refusals_total").
std::uint64_t json_read_refusals_total();

}  // namespace kestovan::runtime::tools
