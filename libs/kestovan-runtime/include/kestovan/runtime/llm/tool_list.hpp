// The tools a request offers, as one immutable list shared by everyone who offers it: the
// kernel's tool set of an agent, the loop's offered tools and every model request of the turn
// hold the same definitions rather than copies of ~100 schemas each. Changing a list through
// one holder copies it first, so no other holder ever sees the change.
//
// Texts derived from the whole list (a wire format's "tools" member, its size estimate) are
// kept with the list, so they are written once for as long as the list lives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::llm {

// What is kept beside one list's definitions. Filled by those who derive the texts; a list
// that is changed starts with an empty one.
struct ToolTextMemo {
  std::mutex mutex;
  std::array<std::shared_ptr<const std::string>, 3> by_wire;  // by the drivers' wire format
  std::optional<std::uint64_t> definition_chars;              // the context estimate's share
  std::shared_ptr<const std::vector<std::string>> names;      // the tools' names, in order
};

class ToolList {
 public:
  ToolList() = default;
  ToolList(std::vector<types::ToolDefinition> tools);  // NOLINT: a list is made from a vector
  ToolList(std::initializer_list<types::ToolDefinition> tools);

  const std::vector<types::ToolDefinition>& vec() const;
  operator const std::vector<types::ToolDefinition>&() const { return vec(); }  // NOLINT
  std::span<const types::ToolDefinition> span() const { return vec(); }

  const types::ToolDefinition* begin() const { return vec().data(); }
  const types::ToolDefinition* end() const { return vec().data() + vec().size(); }
  const types::ToolDefinition* data() const { return vec().data(); }
  std::size_t size() const { return vec().size(); }
  bool empty() const { return vec().empty(); }
  const types::ToolDefinition& operator[](std::size_t i) const { return vec()[i]; }
  const types::ToolDefinition& front() const { return vec().front(); }
  const types::ToolDefinition& back() const { return vec().back(); }

  // Changes copy the list first when anyone else holds it.
  void push_back(types::ToolDefinition tool);
  void resize(std::size_t n);
  void clear();

  // The memo kept with these definitions; null for the empty list.
  ToolTextMemo* memo() const;
  // The tools' names in order, made once for as long as the list lives.
  std::shared_ptr<const std::vector<std::string>> names() const;
  // Whether both hold the very same list (not merely equal definitions).
  bool same_list(const ToolList& other) const { return shared_ == other.shared_; }

  friend bool operator==(const ToolList& a, const ToolList& b);

 private:
  struct Shared;
  std::vector<types::ToolDefinition>& own();
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestovan::runtime::llm
