#include "plix/contracts/repo_intel.hpp"

namespace plix::contracts {

RecommendedNextTools golden_default_chain() {
  return RecommendedNextTools{1,
                              {{"plix_validate", "Strict check after edits"},
                               {"plix_compile", "IR before diff/impact"},
                               {"plix_ir_diff", "Blast radius vs prior IR when available"},
                               {"plix_run", "Execute only after validation + impact awareness"}}};
}

}  // namespace plix::contracts
