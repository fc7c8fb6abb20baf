#pragma once
// Labels on text that came from an untrusted place or must not leave the system, and
// the sinks (shell, fetch) that refuse such text before a tool runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kestovan::types {

enum class TaintLabel : std::uint8_t {
  ExternalNetwork,
  UserInput,
  Pii,
  Secret,
  UntrustedAgent,
};

// "ExternalNetwork", "UserInput", "Pii", "Secret", "UntrustedAgent".
std::string_view to_string(TaintLabel label);

using TaintLabelSet = std::unordered_set<TaintLabel>;

struct TaintSink {
  std::string name;
  TaintLabelSet blocked_labels;

  static TaintSink shell_exec();
  static TaintSink net_fetch();
};

struct TaintViolation {
  TaintLabel label = TaintLabel::ExternalNetwork;
  std::string sink_name;
  std::string source;

  std::string to_string() const;
  friend bool operator==(const TaintViolation&, const TaintViolation&) = default;
};

struct TaintedValue {
  std::string value;
  TaintLabelSet labels;
  std::string source;

  // `new` is a keyword here; `make` builds the same value.
  static TaintedValue make(std::string_view value, TaintLabelSet labels, std::string_view source);

  // Fails with the first carried label that the sink blocks.
  std::expected<void, TaintViolation> check_sink(const TaintSink& sink) const;
};

}  // namespace kestovan::types
