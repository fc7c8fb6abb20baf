#include "kestovan/runtime/context/stream_filters.hpp"

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::context {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// Length of the longest ending of `s` that is a proper beginning of `tag`.
std::size_t partial_tag_suffix(std::string_view s, std::string_view tag) {
  for (std::size_t n = std::min(s.size(), tag.size() - 1); n > 0; --n)
    if (s.substr(s.size() - n) == tag.substr(0, n)) return n;
  return 0;
}

}  // namespace

std::vector<FilterAction> StreamingThinkFilter::process(std::string_view delta) {
  buffer_ += delta;
  std::vector<FilterAction> out;
  auto emit = [&](std::string_view text) {
    if (text.empty()) return;
    out.push_back({in_think_ ? FilterAction::Kind::Thinking : FilterAction::Kind::Text, std::string(text)});
  };
  while (true) {
    std::string_view tag = in_think_ ? kClose : kOpen;
    std::size_t at = buffer_.find(tag);
    if (at != std::string::npos) {
      emit(std::string_view(buffer_).substr(0, at));
      buffer_.erase(0, at + tag.size());
      in_think_ = !in_think_;
      continue;
    }
    std::size_t keep = partial_tag_suffix(buffer_, tag);
    emit(std::string_view(buffer_).substr(0, buffer_.size() - keep));
    buffer_.erase(0, buffer_.size() - keep);
    return out;
  }
}

std::vector<FilterAction> StreamingThinkFilter::flush() {
  std::vector<FilterAction> out;
  if (!buffer_.empty()) {
    out.push_back({in_think_ ? FilterAction::Kind::Thinking : FilterAction::Kind::Text, std::move(buffer_)});
    buffer_.clear();
  }
  return out;
}

namespace {

// Index of the first character at or after `pos` that is not white space.
std::size_t skip_whitespace(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!base::utf8::is_whitespace(base::utf8::decode(s, next))) break;
    pos = next;
  }
  return pos;
}

// Applies a directive; returns false when the text is not one of the known directives.
// Only scans forward from the start, stopping at the first character that rules a directive
// out, so a rejected candidate costs little however long the text up to its "]]".
bool apply_directive(std::string_view inner, DirectiveSet& set) {
  std::string_view t = inner.substr(skip_whitespace(inner, 0));
  for (std::string_view word : {std::string_view("silent"), std::string_view("@current")}) {
    if (!t.starts_with(word)) continue;
    if (skip_whitespace(t, word.size()) != t.size()) return false;
    (word == "silent" ? set.silent : set.reply_to_current) = true;
    return true;
  }
  if (t.starts_with("reply:")) {
    std::string_view id = base::utf8::trim(t.substr(6));
    if (id.empty()) return false;
    set.reply_to = std::string(id);
    return true;
  }
  return false;
}

}  // namespace

std::string StreamingDirectiveAccumulator::consume(std::string_view chunk, bool final) {
  std::string text = std::move(pending_);
  pending_.clear();
  text += chunk;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // The first "]]" at or after some earlier i + 2; it stays the answer for every later
  // candidate until the scan passes it, so a run of brackets is searched once, not per bracket.
  std::size_t close = 0;
  bool close_known = false;
  while (i < text.size()) {
    if (text[i] != '[' || text.compare(i, 2, "[[") != 0) {
      out += text[i++];
      continue;
    }
    if (!close_known || (close != std::string::npos && close < i + 2)) {
      close = text.find("]]", i + 2);
      close_known = true;
    }
    if (close == std::string::npos) {
      if (!final && text.size() - i < 30) {
        pending_ = text.substr(i);
        return out;
      }
      out += text[i++];
      continue;
    }
    if (apply_directive(std::string_view(text).substr(i + 2, close - i - 2), directives_)) {
      i = close + 2;
      continue;
    }
    // Not a directive: shell tests, JSON arrays and the like reach the user unchanged.
    out += text[i++];
  }
  return out;
}

namespace reply_directives {

std::pair<std::string, DirectiveSet> parse_directives(std::string_view text) {
  StreamingDirectiveAccumulator acc;
  std::string visible = acc.consume(text, true);
  return {std::string(base::utf8::trim(visible)), acc.directives()};
}

bool assistant_intended_silent(std::string_view text, const DirectiveSet& directives) {
  std::string_view t = base::utf8::trim(text);
  if (t == "NO_REPLY") return true;
  if (t.size() == 8 && base::ascii_lower(t) == "[silent]") return true;
  return directives.silent;
}

}  // namespace reply_directives

}  // namespace kestovan::runtime::context
