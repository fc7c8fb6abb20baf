#pragma once
// A child's output decoded as UTF-8 (invalid bytes replaced) while it streams in, keeping only
// the first `cap` bytes of the text but counting the whole decoded length, so a flood of output
// stays bounded in memory and the truncation note still gives the exact total.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools::detail {

class CappedText {
 public:
  explicit CappedText(std::size_t cap) : cap_(cap) {}

  void feed(std::string_view bytes);
  // The whole text when it fits the cap; else its longest prefix of at most `cap` bytes ending
  // on a character boundary, then `separator` and "[truncated, N total bytes]".
  std::string finish(std::string_view separator);
  std::uint64_t total() const { return total_; }

 private:
  void decode(std::string_view s, bool at_end);
  std::size_t cap_;
  std::string carry_;
  std::string kept_;
  std::uint64_t total_ = 0;
};

}  // namespace kestovan::runtime::tools::detail
