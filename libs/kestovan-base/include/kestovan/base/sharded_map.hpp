#pragma once
// A map shared between threads, split into shards by key hash so callers on different keys
// rarely wait for each other. Each shard has its own reader-writer lock; the callbacks below
// run under it, so they stay short and never call back into the same map.
//
//   base::ShardedMap<std::string, Counters> by_label;
//   by_label.upsert(label, [](Counters& c) { ++c.requests; });
//   auto seen = by_label.get(label);    // a copy, or nothing

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kestovan::base {

template <class K, class V, std::size_t Shards = 16, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
  static_assert(Shards > 0);

  // What update and read give back: whether the key was there (for a callback returning
  // nothing) or the callback's result when it was.
  template <class Fn, class Arg>
  using Found = std::conditional_t<std::is_void_v<std::invoke_result_t<Fn, Arg>>, bool,
                                   std::optional<std::decay_t<std::invoke_result_t<Fn, Arg>>>>;

 public:
  // fn(V&) with the key's shard locked for writing; a value-initialised V is added first
  // when the key is absent. Returns what fn returns (never a reference into the map).
  template <class Fn>
  auto upsert(const K& key, Fn&& fn) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, V{}).first;
    return std::forward<Fn>(fn)(it->second);
  }

  // fn(V&) with the shard locked for writing, when the key is present.
  template <class Fn>
  Found<Fn, V&> update(const K& key, Fn&& fn) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    return visit<V&>(s.map, key, std::forward<Fn>(fn));
  }

  // fn(const V&) with the shard locked for reading, when the key is present.
  template <class Fn>
  Found<Fn, const V&> read(const K& key, Fn&& fn) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    return visit<const V&>(s.map, key, std::forward<Fn>(fn));
  }

  std::optional<V> get(const K& key) const {
    return read(key, [](const V& v) { return v; });
  }

  void insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(std::move(key), std::move(value));
  }

  // Erases the entry when pred(V&), run with the shard locked for writing, says so.
  // Returns whether it was erased.
  template <class Pred>
  bool erase_if(const K& key, Pred&& pred) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !std::forward<Pred>(pred)(it->second)) return false;
    s.map.erase(it);
    return true;
  }

  bool erase(const K& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    return s.map.erase(key) > 0;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // fn(const K&, const V&) for every entry, shard by shard with each locked for reading in
  // turn (not one snapshot of the whole map).
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  template <class Arg, class Map, class Fn>
  static Found<Fn, Arg> visit(Map& map, const K& key, Fn&& fn) {
    auto it = map.find(key);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, Arg>>) {
      if (it == map.end()) return false;
      std::forward<Fn>(fn)(it->second);
      return true;
    } else {
      if (it == map.end()) return std::nullopt;
      return std::forward<Fn>(fn)(it->second);
    }
  }

  Shard& shard_for(const K& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& shard_for(const K& key) const { return shards_[Hash{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace kestovan::base
