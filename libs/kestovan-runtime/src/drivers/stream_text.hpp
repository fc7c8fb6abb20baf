// Incremental decoding of a streamed HTTP body: bytes to UTF-8 text across chunk borders,
// and text to lines or blank-line-separated event blocks. Each byte is looked at a bounded
// number of times, so long streams of small deltas stay linear.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::drivers::detail {

class Utf8ChunkDecoder {
 public:
  // Appends the text of `bytes` to `out`. A character cut at the end of the chunk is held
  // back and completed by the next chunk; invalid sequences become U+FFFD.
  void feed(std::string_view bytes, std::string& out);
  // Held bytes of a character that never completed, as U+FFFD.
  void finish(std::string& out);

 private:
  std::string pending_;
};

// A text buffer that hands out complete pieces ended by a delimiter ("\n" or "\n\n").
class DelimitedBuffer {
 public:
  explicit DelimitedBuffer(std::string_view delimiter) : delim_(delimiter) {}
  void append(std::string_view text);
  // The next piece before the delimiter (without it), or nothing when no full piece is
  // buffered. The view stays valid until the next call of append.
  std::optional<std::string_view> next();
  // Text after the last delimiter.
  std::string_view remaining() const { return std::string_view(buf_).substr(pos_); }
  std::string& raw() { return buf_; }

 private:
  std::string buf_;
  std::string delim_;
  std::size_t pos_ = 0;   // start of unconsumed text
  std::size_t scan_ = 0;  // where the delimiter search resumes
};

}  // namespace kestovan::runtime::drivers::detail
