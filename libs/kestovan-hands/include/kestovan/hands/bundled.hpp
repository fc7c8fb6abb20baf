#pragma once
// The hands that ship with the program, and the reader of a definition with its skill text.

#include <expected>
#include <string_view>
#include <vector>

#include "kestovan/hands/hands.hpp"

namespace kestovan::hands::bundled {

struct BundledHand {
  std::string_view id;
  std::string_view definition;  // HAND.toml text
  std::string_view skill;       // Markdown for the hand's agent
};

// The eleven built-in hands, in their fixed order.
const std::vector<BundledHand>& bundled_hands();

// Reads the definition, runs the schema-version check and keeps a non-empty skill text.
std::expected<HandDefinition, HandError> parse_bundled(std::string_view definition, std::string_view skill);

}  // namespace kestovan::hands::bundled
