// Picks one of an agent's three routed models for a request from a cheap score of its size and
// shape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/types/agent_model.hpp"

namespace kestovan::runtime::llm {

struct CompletionRequest;
class ModelCatalog;

enum class TaskComplexity { Simple, Medium, Complex };

std::string_view to_string(TaskComplexity c);

class ModelRouter {
 public:
  explicit ModelRouter(types::ModelRoutingConfig config) : config_(std::move(config)) {}

  // The heuristic score behind `score`.
  std::uint64_t raw_score(const CompletionRequest& request) const;
  TaskComplexity score(const CompletionRequest& request) const;
  std::pair<TaskComplexity, std::string> select_model(const CompletionRequest& request) const;
  void resolve_aliases(const ModelCatalog& catalog);
  std::vector<std::string> validate_models(const ModelCatalog& catalog) const;

  const types::ModelRoutingConfig& config() const { return config_; }

 private:
  types::ModelRoutingConfig config_;
};

}  // namespace kestovan::runtime::llm
