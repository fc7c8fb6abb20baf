#include "kestovan/runtime/llm/routing.hpp"

#include <fmt/format.h>

#include <array>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"

namespace kestovan::runtime::llm {

namespace {

constexpr std::array<std::string_view, 11> kCodeMarkers = {
    "```", "fn ", "def ", "class ", "import ", "function ", "async ", "await ", "struct ", "impl ", "return ",
};

}  // namespace

std::string_view to_string(TaskComplexity c) {
  switch (c) {
    case TaskComplexity::Simple:
      return "simple";
    case TaskComplexity::Medium:
      return "medium";
    case TaskComplexity::Complex:
      return "complex";
  }
  return "medium";
}

std::uint64_t ModelRouter::raw_score(const CompletionRequest& r) const {
  std::uint64_t score = 20 * static_cast<std::uint64_t>(r.tools.size());
  if (!r.messages.empty()) {
    std::uint64_t bytes = 0;
    for (const auto& m : r.messages) bytes += m.content.text_length();
    score += bytes / 4;
    std::string last = base::utf8::to_lower(r.messages.back().content.text_content());
    for (auto marker : kCodeMarkers)
      if (last.find(marker) != std::string::npos) score += 30;
    if (r.messages.size() > 10) score += 15 * static_cast<std::uint64_t>(r.messages.size() - 10);
  }
  if (r.system && r.system->size() > 500) score += (r.system->size() - 500) / 10;
  return score;
}

TaskComplexity ModelRouter::score(const CompletionRequest& request) const {
  auto s = raw_score(request);
  if (s < config_.simple_threshold) return TaskComplexity::Simple;
  if (s >= config_.complex_threshold) return TaskComplexity::Complex;
  return TaskComplexity::Medium;
}

std::pair<TaskComplexity, std::string> ModelRouter::select_model(const CompletionRequest& request) const {
  auto c = score(request);
  switch (c) {
    case TaskComplexity::Simple:
      return {c, config_.simple_model};
    case TaskComplexity::Medium:
      return {c, config_.medium_model};
    case TaskComplexity::Complex:
      return {c, config_.complex_model};
  }
  return {c, config_.medium_model};
}

void ModelRouter::resolve_aliases(const ModelCatalog& catalog) {
  for (auto* name : {&config_.simple_model, &config_.medium_model, &config_.complex_model}) {
    if (auto id = catalog.resolve_alias(*name)) *name = std::string(*id);
  }
}

std::vector<std::string> ModelRouter::validate_models(const ModelCatalog& catalog) const {
  std::vector<std::string> warnings;
  for (const auto* name : {&config_.simple_model, &config_.medium_model, &config_.complex_model}) {
    if (!catalog.find_model(*name)) warnings.push_back(fmt::format("Model '{}' not found in catalog", *name));
  }
  return warnings;
}

}  // namespace kestovan::runtime::llm
