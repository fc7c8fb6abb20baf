#include "kestovan/runtime/web/web_cache.hpp"

#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace kestovan::runtime::web {

using TimePoint = std::chrono::steady_clock::time_point;

struct WebCache::Impl {
  struct Entry {
    std::string content;
    TimePoint inserted_at;
    std::uint64_t generation = 0;
    std::list<std::string>::iterator order;
  };

  Clock clock;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> order;  // oldest store first
  std::size_t bytes = 0;
  std::uint64_t next_generation = 0;

  TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  static std::size_t weight(const std::string& key, const Entry& e) { return key.size() + e.content.size(); }

  // Writer holds mu.
  void erase(std::unordered_map<std::string, Entry>::iterator it) {
    bytes -= weight(it->first, it->second);
    order.erase(it->second.order);
    entries.erase(it);
  }
};

WebCache::WebCache(std::chrono::seconds ttl, Clock clock) : ttl_(ttl), impl_(std::make_unique<Impl>()) {
  impl_->clock = std::move(clock);
}

WebCache::~WebCache() = default;

std::optional<std::string> WebCache::get(std::string_view key) const {
  if (ttl_.count() == 0) return std::nullopt;
  std::string k(key);
  std::uint64_t expired_generation = 0;
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->entries.find(k);
    if (it == impl_->entries.end()) return std::nullopt;
    auto age = impl_->now() - it->second.inserted_at;
    if (age <= ttl_) return it->second.content;
    expired_generation = it->second.generation;
  }
  // Dropped under the write lock, unless a fresh store replaced it meanwhile.
  std::unique_lock lock(impl_->mu);
  auto it = impl_->entries.find(k);
  if (it != impl_->entries.end() && it->second.generation == expired_generation) impl_->erase(it);
  return std::nullopt;
}

void WebCache::put(std::string key, std::string content) {
  if (ttl_.count() == 0) return;
  auto now = impl_->now();
  std::unique_lock lock(impl_->mu);
  auto& im = *impl_;
  if (auto it = im.entries.find(key); it != im.entries.end()) im.erase(it);
  im.order.push_back(key);
  Impl::Entry entry{std::move(content), now, ++im.next_generation, std::prev(im.order.end())};
  im.bytes += Impl::weight(key, entry);
  im.entries.emplace(std::move(key), std::move(entry));
  // Oldest first: the expired, then whatever the bounds need. The new entry stays.
  while (im.order.size() > 1) {
    auto oldest = im.entries.find(im.order.front());
    bool expired = now - oldest->second.inserted_at > ttl_;
    if (!expired && im.entries.size() <= kMaxEntries && im.bytes <= kMaxBytes) break;
    im.erase(oldest);
  }
}

std::size_t WebCache::size() const {
  std::shared_lock lock(impl_->mu);
  return impl_->entries.size();
}

}  // namespace kestovan::runtime::web
