#pragma once
// SipHash with configurable rounds (SipHash-c-d), little-endian 64-bit digest.

#include <cstdint>
#include <string_view>

namespace plix::context_compiler::detail {

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace plix::context_compiler::detail
