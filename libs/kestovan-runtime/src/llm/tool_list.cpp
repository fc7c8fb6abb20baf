#include "kestovan/runtime/llm/tool_list.hpp"

#include <utility>

namespace kestovan::runtime::llm {

struct ToolList::Shared {
  std::vector<types::ToolDefinition> tools;
  ToolTextMemo memo;
  explicit Shared(std::vector<types::ToolDefinition> t) : tools(std::move(t)) {}
};

ToolList::ToolList(std::vector<types::ToolDefinition> tools) {
  if (!tools.empty()) shared_ = std::make_shared<Shared>(std::move(tools));
}

ToolList::ToolList(std::initializer_list<types::ToolDefinition> tools)
    : ToolList(std::vector<types::ToolDefinition>(tools)) {}

const std::vector<types::ToolDefinition>& ToolList::vec() const {
  static const std::vector<types::ToolDefinition> kNone;
  return shared_ ? shared_->tools : kNone;
}

std::vector<types::ToolDefinition>& ToolList::own() {
  if (!shared_) {
    shared_ = std::make_shared<Shared>(std::vector<types::ToolDefinition>{});
  } else if (shared_.use_count() > 1) {
    shared_ = std::make_shared<Shared>(shared_->tools);
  } else {
    // Only this holder has it: what was derived from the old content goes with it.
    std::lock_guard lock(shared_->memo.mutex);
    shared_->memo.by_wire = {};
    shared_->memo.definition_chars.reset();
    shared_->memo.names.reset();
  }
  return shared_->tools;
}

void ToolList::push_back(types::ToolDefinition tool) { own().push_back(std::move(tool)); }

void ToolList::resize(std::size_t n) { own().resize(n); }

void ToolList::clear() { shared_.reset(); }

ToolTextMemo* ToolList::memo() const { return shared_ ? &shared_->memo : nullptr; }

std::shared_ptr<const std::vector<std::string>> ToolList::names() const {
  static const auto kNone = std::make_shared<const std::vector<std::string>>();
  if (!shared_) return kNone;
  std::lock_guard lock(shared_->memo.mutex);
  if (!shared_->memo.names) {
    std::vector<std::string> names;
    names.reserve(shared_->tools.size());
    for (const auto& d : shared_->tools) names.push_back(d.name);
    shared_->memo.names = std::make_shared<const std::vector<std::string>>(std::move(names));
  }
  return shared_->memo.names;
}

bool operator==(const ToolList& a, const ToolList& b) { return a.shared_ == b.shared_ || a.vec() == b.vec(); }

}  // namespace kestovan::runtime::llm
