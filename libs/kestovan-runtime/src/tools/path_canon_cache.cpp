#include "kestovan/runtime/tools/path_canon_cache.hpp"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools {

namespace {

class CanonCache {
 public:
  std::optional<std::filesystem::path> get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, std::filesystem::path value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > kPathCanonCacheCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, std::filesystem::path>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::filesystem::path>>::iterator> index_;
};

CanonCache& cache() {
  static CanonCache c;
  return c;
}

}  // namespace

std::optional<std::filesystem::path> cached_canonicalize(const std::filesystem::path& root) {
  std::string key = base::utf8::sanitize(root.native());
  for (char& c : key)
    if (c == '\\') c = '/';
  if (auto hit = cache().get(key)) return hit;
  // Resolved without the lock held.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  cache().put(key, canonical);
  return canonical;
}

}  // namespace kestovan::runtime::tools
