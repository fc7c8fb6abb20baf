#pragma once
// The tasks outside agents sent to this system's agents, kept in memory (never saved) so the
// sender can read them back or cancel them. At the limit an insert first evicts one finished
// task; when every stored task is still open it is refused, so open work is never dropped and
// the table cannot grow without bound.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestovan/runtime/a2a/task.hpp"

namespace kestovan::runtime::a2a {

class A2aTaskStore {
 public:
  explicit A2aTaskStore(std::size_t max_tasks) : max_tasks_(max_tasks) {}

  // Stores the task under its id (replacing one stored there); false when the store is full
  // of open tasks.
  bool insert(A2aTask task);
  std::optional<A2aTask> get(const std::string& id) const;
  // Sets the bare state; false when no task has the id. A finished task never goes back to an
  // open state: such a change is ignored.
  bool update_status(const std::string& id, A2aTaskStatus state);
  // Appends the message (and artifacts) and marks the task completed; nothing for an unknown id.
  void complete(const std::string& id, A2aMessage message, std::vector<A2aArtifact> artifacts);
  void fail(const std::string& id, A2aMessage message);
  std::size_t size() const;
  // The stored ids, in the table's order.
  std::vector<std::string> ids() const;
  std::size_t max_tasks() const { return max_tasks_; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, A2aTask> tasks_;
  std::size_t max_tasks_;
};

}  // namespace kestovan::runtime::a2a
