#include "plix/contracts/feature.hpp"

namespace kestovan::base {

DecodeStatus Codec<plix::contracts::VerificationStep>::read(const Value& v, plix::contracts::VerificationStep& out) {
  return read_tagged(v, out);
}
Value Codec<plix::contracts::VerificationStep>::write(const plix::contracts::VerificationStep& s, const WriteCtx& ctx) {
  return write_tagged(s, ctx);
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::Feature);
