#include "kestovan/runtime/a2a/task_store.hpp"

namespace kestovan::runtime::a2a {

bool A2aTaskStore::insert(A2aTask task) {
  std::lock_guard lock(mutex_);
  if (tasks_.size() >= max_tasks_) {
    auto finished = tasks_.begin();
    while (finished != tasks_.end() && !is_finished(finished->second.status.state())) ++finished;
    if (finished != tasks_.end())
      tasks_.erase(finished);
    else if (!tasks_.contains(task.id))
      return false;
  }
  std::string key = task.id;
  tasks_.insert_or_assign(std::move(key), std::move(task));
  return true;
}

std::optional<A2aTask> A2aTaskStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

bool A2aTaskStore::update_status(const std::string& id, A2aTaskStatus state) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  if (is_finished(it->second.status.state()) && !is_finished(state)) return true;
  it->second.status = state;
  return true;
}

void A2aTaskStore::complete(const std::string& id, A2aMessage message, std::vector<A2aArtifact> artifacts) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  auto& task = it->second;
  task.messages.push_back(std::move(message));
  for (auto& a : artifacts) task.artifacts.push_back(std::move(a));
  task.status = A2aTaskStatus::Completed;
}

void A2aTaskStore::fail(const std::string& id, A2aMessage message) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.messages.push_back(std::move(message));
  it->second.status = A2aTaskStatus::Failed;
}

std::size_t A2aTaskStore::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::vector<std::string> A2aTaskStore::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) out.push_back(id);
  return out;
}

}  // namespace kestovan::runtime::a2a
