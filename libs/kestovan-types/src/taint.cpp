#include "kestovan/types/taint.hpp"

namespace kestovan::types {

std::string_view to_string(TaintLabel label) {
  switch (label) {
    case TaintLabel::ExternalNetwork:
      return "ExternalNetwork";
    case TaintLabel::UserInput:
      return "UserInput";
    case TaintLabel::Pii:
      return "Pii";
    case TaintLabel::Secret:
      return "Secret";
    case TaintLabel::UntrustedAgent:
      return "UntrustedAgent";
  }
  return "Unknown";
}

TaintSink TaintSink::shell_exec() {
  return {"shell_exec", {TaintLabel::ExternalNetwork, TaintLabel::UntrustedAgent, TaintLabel::UserInput}};
}

TaintSink TaintSink::net_fetch() { return {"net_fetch", {TaintLabel::Secret, TaintLabel::Pii}}; }

std::string TaintViolation::to_string() const {
  return "taint violation: label '" + std::string(types::to_string(label)) + "' from source '" + source +
         "' is not allowed to reach sink '" + sink_name + "'";
}

TaintedValue TaintedValue::make(std::string_view value, TaintLabelSet labels, std::string_view source) {
  return {std::string(value), std::move(labels), std::string(source)};
}

std::expected<void, TaintViolation> TaintedValue::check_sink(const TaintSink& sink) const {
  for (TaintLabel label : labels) {
    if (sink.blocked_labels.contains(label)) return std::unexpected(TaintViolation{label, sink.name, source});
  }
  return {};
}

}  // namespace kestovan::types
