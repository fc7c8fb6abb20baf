#pragma once
// What a tool body answers: a success text, or an error text the dispatcher shows the model as
// "Error: ..." with the error flag set.

#include <expected>
#include <string>

namespace kestovan::runtime::tools {

using ToolOutcome = std::expected<std::string, std::string>;

}  // namespace kestovan::runtime::tools
