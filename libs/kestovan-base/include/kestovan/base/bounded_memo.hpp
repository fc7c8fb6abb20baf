#pragma once
// Values worked out from a whole text, kept under that text: a changed text is another key and
// is worked out afresh, so what the memo holds is never stale, only bounded. Bounded in entries
// and in bytes (each key's bytes plus what its value is said to weigh); a key longer than the
// largest kept key is never kept. When a keep would pass a bound the memo either starts over
// (cheap, and right for a working set that comes back whole) or lets go of its least recently
// used entries. Safe to share between threads; `find` hands out a copy.
//
//   base::BoundedMemo<std::uint64_t> memo({.max_entries = 512, .max_bytes = 4 << 20, .max_key_bytes = 256 << 10});
//   if (auto hit = memo.find(text)) return *hit;
//   const std::uint64_t n = count(text);
//   memo.keep(text, n);
//   return n;
//
// LruCache does not fit here: it stores each key twice and looks up by the key type, where these
// keys are texts of up to a few hundred KiB looked up by view.

#include <cstddef>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kestovan::base {

struct MemoLimits {
  std::size_t max_entries = 0;  // at least one entry is always kept
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_key_bytes = std::numeric_limits<std::size_t>::max();
};

enum class WhenFull {
  StartOver,        // a keep that would pass a bound first drops every entry
  DropLeastRecent,  // after a keep the least recently used entries go until the bounds hold again;
                    // the newest entry stays even when it alone passes the bytes bound
};

template <class V>
class BoundedMemo {
 public:
  explicit BoundedMemo(MemoLimits limits, WhenFull when_full = WhenFull::StartOver)
      : limits_(limits), when_full_(when_full) {}

  // A copy of the value kept under `key`; nothing when there is none.
  std::optional<V> find(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (when_full_ == WhenFull::DropLeastRecent) order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Keeps `value` under `key` (replacing what was there), `value_bytes` being what the value
  // weighs beside the key; a key over the largest kept size is not kept.
  template <class U>
  void keep(std::string_view key, U&& value, std::size_t value_bytes = 0) {
    if (key.size() > limits_.max_key_bytes) return;
    const std::size_t weight = key.size() + value_bytes;
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) drop_locked(it->second);
    if (when_full_ == WhenFull::StartOver &&
        (order_.size() >= limits_.max_entries || bytes_ > limits_.max_bytes || weight > limits_.max_bytes - bytes_)) {
      clear_locked();
    }
    order_.push_front(Entry{std::string(key), V(std::forward<U>(value)), weight});
    index_.emplace(order_.front().key, order_.begin());
    bytes_ += weight;
    if (when_full_ == WhenFull::DropLeastRecent) {
      while (order_.size() > 1 && (order_.size() > limits_.max_entries || bytes_ > limits_.max_bytes)) {
        drop_locked(std::prev(order_.end()));
      }
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    clear_locked();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }
  // The weight of every entry kept.
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Entry {
    std::string key;
    V value;
    std::size_t weight;
  };
  using Order = std::list<Entry>;  // most recently kept (or, when dropping the least recent, used) first

  void drop_locked(typename Order::iterator it) {
    bytes_ -= it->weight;
    index_.erase(std::string_view(it->key));
    order_.erase(it);
  }
  void clear_locked() {
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

  const MemoLimits limits_;
  const WhenFull when_full_;
  mutable std::mutex mutex_;
  Order order_;
  // Views of the keys held in `order_`, whose nodes never move.
  std::unordered_map<std::string_view, typename Order::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace kestovan::base
