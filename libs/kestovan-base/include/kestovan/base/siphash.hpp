#pragma once
// SipHash with configurable rounds (SipHash-c-d) and a little-endian 64-bit digest: the
// keyed hash behind stable fingerprints (agent lists, context segments, inference bundles).

#include <cstdint>
#include <string_view>

namespace kestovan::base {

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

// SipHash-1-3, the variant every fingerprint of the system uses.
inline std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return siphash(1, 3, k0, k1, data);
}

}  // namespace kestovan::base
