#pragma once
// A secret held in memory: its bytes are overwritten with zeros when it goes away, it has
// no stream or fmt form (so it cannot end up in a log line by accident), and wherever a
// record holding one is written for display (JSON, MessagePack) only "<redacted>" appears.
// TOML, the form of the configuration file the value came from, keeps the value itself.

#include <string>
#include <string_view>
#include <utility>

#include "kestovan/base/record.hpp"

namespace kestovan::base {

inline constexpr std::string_view kRedactedText = "<redacted>";

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string v) : value_(std::move(v)) {}
  SecretText(const SecretText&) = default;
  SecretText(SecretText&& o) noexcept : value_(std::move(o.value_)) { o.wipe(); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      wipe();
      value_ = o.value_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      value_ = std::move(o.value_);
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.value_ == b.value_; }

 private:
  void wipe();
  std::string value_;
};

// Read as a string; an empty secret is written as the empty text (it tells nothing).
template <>
struct Codec<SecretText> {
  static DecodeStatus read(const Value& v, SecretText& out) {
    std::string s;
    if (auto r = Codec<std::string>::read(v, s); !r) return r;
    out = SecretText(std::move(s));
    return {};
  }
  static Value write(const SecretText& s, const WriteCtx& ctx) {
    if (ctx.format == Format::Toml || s.empty()) return Value::from_string(s.value());
    return Value::from_string(std::string(kRedactedText));
  }
};

}  // namespace kestovan::base
