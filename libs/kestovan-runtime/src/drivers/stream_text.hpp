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
// Server-sent events may end lines with CR LF, LF or a lone CR; every such line end is taken
// in as one LF, also when a CR LF pair is cut between two appends.
class DelimitedBuffer {
 public:
  // Longest piece a stream may send before its delimiter.
  static constexpr std::size_t kMaxPiece = std::size_t{16} << 20;

  explicit DelimitedBuffer(std::string_view delimiter, std::size_t max_piece = kMaxPiece)
      : delim_(delimiter), max_piece_(max_piece) {}
  void append(std::string_view text);
  // True when the text after the last delimiter is longer than the bound: a line or event
  // without its end, which the caller ends the stream on rather than buffering further.
  bool overflowed() const { return buf_.size() - pos_ > max_piece_; }
  // The next piece before the delimiter (without it), or nothing when no full piece is
  // buffered. The view stays valid until the next call of append.
  std::optional<std::string_view> next();
  // Text after the last delimiter.
  std::string_view remaining() const { return std::string_view(buf_).substr(pos_); }
  std::string& raw() { return buf_; }

 private:
  std::string buf_;
  std::string delim_;
  std::size_t max_piece_;
  bool after_cr_ = false;  // the last text taken in ended with CR: a leading LF belongs to it
  std::size_t pos_ = 0;    // start of unconsumed text
  std::size_t scan_ = 0;   // where the delimiter search resumes
};

}  // namespace kestovan::runtime::drivers::detail
