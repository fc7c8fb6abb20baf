#pragma once
// Takes a fuzz input apart into small choices and pieces of text, for targets that build a
// well-formed input of their own from it. Past the end every read gives zero or nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestovan::fuzz {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  // Up to `max` bytes, the length taken from the input.
  std::string text(std::size_t max) {
    std::size_t n = max == 0 ? 0 : byte() % (max + 1);
    if (n > size_ - std::min(at_, size_)) n = size_ - std::min(at_, size_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // Everything not read yet.
  std::string_view rest() {
    if (at_ >= size_) return {};
    std::string_view out(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
    at_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace kestovan::fuzz
