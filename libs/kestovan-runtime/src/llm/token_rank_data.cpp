// The rank tables, zlib-compressed, placed in the library as they are (scripts/make-token-ranks
// writes them). Kept out of unity batches: the assembler reads the files, the compiler never
// sees their bytes.

#include <cstddef>
#include <span>

#ifndef KESTOVAN_TOKEN_RANK_DIR
#error "KESTOVAN_TOKEN_RANK_DIR names the folder of the rank tables"
#endif

#define KESTOVAN_RANK_BLOB(name, file)                           \
  __asm__(                                                       \
      ".section .rodata\n"                                       \
      ".balign 16\n"                                             \
      ".global kestovan_rank_" #name                             \
      "_begin\n"                                                 \
      "kestovan_rank_" #name                                     \
      "_begin:\n"                                                \
      ".incbin \"" KESTOVAN_TOKEN_RANK_DIR "/" file              \
      "\"\n"                                                     \
      ".global kestovan_rank_" #name                             \
      "_end\n"                                                   \
      "kestovan_rank_" #name                                     \
      "_end:\n"                                                  \
      ".previous\n");                                            \
  extern "C" const unsigned char kestovan_rank_##name##_begin[]; \
  extern "C" const unsigned char kestovan_rank_##name##_end[]

KESTOVAN_RANK_BLOB(o200k, "o200k_base.ranks.z");
KESTOVAN_RANK_BLOB(cl100k, "cl100k_base.ranks.z");

namespace kestovan::runtime::llm::tokenizers::detail {

std::span<const unsigned char> o200k_rank_blob() {
  return {kestovan_rank_o200k_begin, static_cast<std::size_t>(kestovan_rank_o200k_end - kestovan_rank_o200k_begin)};
}

std::span<const unsigned char> cl100k_rank_blob() {
  return {kestovan_rank_cl100k_begin, static_cast<std::size_t>(kestovan_rank_cl100k_end - kestovan_rank_cl100k_begin)};
}

}  // namespace kestovan::runtime::llm::tokenizers::detail
