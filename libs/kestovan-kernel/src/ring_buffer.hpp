#pragma once
// A fixed-capacity ring: storage reserved once, the oldest entry overwritten when full.
// No lock of its own; its owner guards it.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kestovan::kernel::detail {

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity) : capacity_(capacity) { items_.reserve(capacity_); }

  void push(T item) {
    if (capacity_ == 0) return;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      return;
    }
    items_[head_] = std::move(item);
    head_ = (head_ + 1) % capacity_;
  }

  std::size_t size() const { return items_.size(); }

  // Copies, oldest first.
  std::vector<T> oldest_first() const {
    std::vector<T> out;
    out.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) out.push_back(items_[(head_ + i) % items_.size()]);
    return out;
  }

  // Copies of at most `limit` entries, newest first.
  std::vector<T> newest_first(std::size_t limit) const {
    const std::size_t n = std::min(limit, items_.size());
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t from_oldest = items_.size() - 1 - k;
      out.push_back(items_[(head_ + from_oldest) % items_.size()]);
    }
    return out;
  }

 private:
  std::size_t capacity_;
  std::vector<T> items_;
  std::size_t head_ = 0;  // the oldest entry once full
};

}  // namespace kestovan::kernel::detail
