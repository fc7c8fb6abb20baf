#include "plix/contracts/procedure.hpp"

namespace kestovan::base {

DecodeStatus Codec<plix::contracts::ProcedureStepKind>::read(const Value& v, plix::contracts::ProcedureStepKind& out) {
  return read_tagged(v, out);
}
Value Codec<plix::contracts::ProcedureStepKind>::write(const plix::contracts::ProcedureStepKind& k,
                                                       const WriteCtx& ctx) {
  return write_tagged(k, ctx);
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::ProcedureArtifact);
