#pragma once
// Compression of the assistant's final answer, switched on by the environment:
// PLIX_OUTPUT_COMPRESSION ("1", "true", "yes", "on") and PLIX_OUTPUT_COMPRESSION_MODE (a mode
// phrase; "balanced" when unset). Both are read on every call.

#include <string>

namespace kestovan::runtime::context::assistant_output_compress {

// The answer compressed in the configured mode, or unchanged when the switch is off, the
// mode reads as off, or the compressor gains nothing (answers under 316 bytes included).
std::string apply_if_env(std::string text);

}  // namespace kestovan::runtime::context::assistant_output_compress
