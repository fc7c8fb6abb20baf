#pragma once
// Text processors between a model's output and what the user sees: think-tag separation
// for streamed deltas, and reply directives written as [[...]].

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::runtime::context {

struct FilterAction {
  enum class Kind : std::uint8_t { Text, Thinking };
  Kind kind;
  std::string text;
  friend bool operator==(const FilterAction&, const FilterAction&) = default;
};

// Splits "<think>...</think>" reasoning from visible text, also across delta boundaries.
class StreamingThinkFilter {
 public:
  std::vector<FilterAction> process(std::string_view delta);
  std::vector<FilterAction> flush();

 private:
  std::string buffer_;
  bool in_think_ = false;
};

struct DirectiveSet {
  std::optional<std::string> reply_to;
  bool reply_to_current = false;
  bool silent = false;
  friend bool operator==(const DirectiveSet&, const DirectiveSet&) = default;
};

// Removes the known reply directives ([[reply: id]], [[silent]], [[@current]]) from
// streamed text. Other double-bracket text ("[[ -f x ]]", "[[1,2]]") is left as written.
class StreamingDirectiveAccumulator {
 public:
  std::string consume(std::string_view chunk, bool final);
  const DirectiveSet& directives() const { return directives_; }

 private:
  std::string pending_;
  DirectiveSet directives_;
};

namespace reply_directives {
std::pair<std::string, DirectiveSet> parse_directives(std::string_view text);
bool assistant_intended_silent(std::string_view text, const DirectiveSet& directives);
}  // namespace reply_directives

}  // namespace kestovan::runtime::context
