#pragma once
// A value kept per key while what it came from keeps its stamp (a file's FileStamp, a folder's
// identity). Bounded; when full it starts over. Safe to share between threads.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kestovan::runtime::tools {

template <class Stamp, class Value, std::size_t Capacity = 256>
class StampMemo {
 public:
  std::optional<Value> find(const std::string& key, const Stamp& stamp) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.value;
  }
  void keep(const std::string& key, const Stamp& stamp, const Value& value) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= Capacity && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(key, Entry{stamp, value});
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    Stamp stamp;
    Value value;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kestovan::runtime::tools
