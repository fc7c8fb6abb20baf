// The kernel's short-lived cache of web result texts, shared by the search and fetch engines
// under keys of their own ("search:…", "fetch:…").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::web {

class WebCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Bounds that keep a busy kernel's cache from growing without end: past either one the
  // oldest entries go first.
  static constexpr std::size_t kMaxEntries = 1000;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  // A lifetime of zero switches the cache off. `clock` (monotonic) is for tests; empty means
  // std::chrono::steady_clock.
  explicit WebCache(std::chrono::seconds ttl, Clock clock = {});
  ~WebCache();
  WebCache(const WebCache&) = delete;
  WebCache& operator=(const WebCache&) = delete;

  // A copy of the text stored under `key`, unless it is older than the lifetime (an entry
  // exactly as old is still served); an expired entry is dropped.
  std::optional<std::string> get(std::string_view key) const;
  // Stores (or replaces, restarting its age) the text under `key`.
  void put(std::string key, std::string content);

  std::chrono::seconds ttl() const { return ttl_; }
  // Entries held, expired ones not yet dropped included.
  std::size_t size() const;

 private:
  struct Impl;
  std::chrono::seconds ttl_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestovan::runtime::web
