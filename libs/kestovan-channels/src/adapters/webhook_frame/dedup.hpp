#pragma once
// A bounded record of ids already seen, oldest first; at capacity the older half goes at
// once. Drops repeated deliveries of one callback (Feishu events and messages, Threema
// message ids).

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kestovan::channels::hooks {

class DedupCache {
 public:
  explicit DedupCache(std::size_t capacity = 1000) : capacity_(capacity) { seen_.reserve(capacity); }
  // True when `id` was already held; otherwise records it and gives false.
  bool check_and_insert(const std::string& id) {
    std::lock_guard lock(mu_);
    if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) return true;
    if (seen_.size() >= capacity_) {
      const auto drop = static_cast<std::ptrdiff_t>(std::min(seen_.size(), capacity_ / 2));
      seen_.erase(seen_.begin(), seen_.begin() + drop);
    }
    seen_.push_back(id);
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::size_t capacity_;
};

}  // namespace kestovan::channels::hooks
