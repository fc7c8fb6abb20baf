#pragma once
// A bounded map that forgets its least recently used entry first. Not synchronised: the
// owner guards it with its own lock (drivers, rendered texts and the like are built under
// that lock anyway).
//
//   base::LruCache<std::string, std::string> cache(256);
//   if (auto* hit = cache.get(key)) return *hit;
//   return cache.put(key, render());

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace kestovan::base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  // A capacity of 0 is taken as 1.
  explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value for `key`, which becomes the most recently used; nullptr when absent.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Inserts or replaces the value for `key` as the most recently used, then lets go of the
  // least recently used entries beyond the capacity.
  V& put(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      it->second->second = std::move(value);
      return it->second->second;
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    while (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }

  // Drops every entry whose key satisfies `pred`.
  template <class Pred>
  void erase_if(Pred pred) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(it->first)) {
        index_.erase(it->first);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool contains(const K& key) const { return index_.contains(key); }
  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }
  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  std::size_t capacity_;
  std::list<std::pair<K, V>> order_;  // most recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash, Eq> index_;
};

}  // namespace kestovan::base
