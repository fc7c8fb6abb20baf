// BLAKE3 (hash mode, 32-byte output). OpenSSL 3.0 has no BLAKE3, so the portable form of the
// algorithm is written out here: 1024-byte chunks of 64-byte blocks, each chunk's chaining
// value merged into a binary tree of parents whose root is compressed with the ROOT flag.

#include <array>
#include <cstring>
#include <vector>

#include "kestovan/base/crypto.hpp"

namespace kestovan::base {

namespace {

constexpr std::array<std::uint32_t, 8> kBlake3Iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kMsgPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The first eight words of the compression's output: the next chaining value.
Words8 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                std::uint32_t flags) {
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kBlake3Iv[0],
               kBlake3Iv[1],
               kBlake3Iv[2],
               kBlake3Iv[3],
               static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32),
               block_len,
               flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r == 6) break;
    Words16 permuted{};
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kMsgPermutation[i]];
    m = permuted;
  }
  Words8 out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
  return out;
}

Words16 block_words(const std::uint8_t* bytes, std::size_t len) {
  std::array<std::uint8_t, kBlockLen> padded{};
  if (len > 0) std::memcpy(padded.data(), bytes, len);
  Words16 w{};
  for (std::size_t i = 0; i < 16; ++i)
    w[i] = static_cast<std::uint32_t>(padded[4 * i]) | (static_cast<std::uint32_t>(padded[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(padded[4 * i + 2]) << 16) |
           (static_cast<std::uint32_t>(padded[4 * i + 3]) << 24);
  return w;
}

// A chunk's last block, not yet compressed: the root may be this very block.
struct PendingBlock {
  Words8 cv;
  Words16 words;
  std::uint64_t counter = 0;
  std::uint32_t len = 0;
  std::uint32_t flags = 0;
};

// Runs a chunk up to its last block.
PendingBlock chunk_pending(const std::uint8_t* data, std::size_t len, std::uint64_t chunk_index) {
  Words8 cv = kBlake3Iv;
  std::size_t offset = 0;
  std::uint32_t start = kChunkStart;
  while (len - offset > kBlockLen) {
    cv = compress(cv, block_words(data + offset, kBlockLen), chunk_index, kBlockLen, start);
    start = 0;
    offset += kBlockLen;
  }
  const std::size_t last = len - offset;
  return {cv, block_words(data + offset, last), chunk_index, static_cast<std::uint32_t>(last), start | kChunkEnd};
}

PendingBlock parent_pending(const Words8& left, const Words8& right) {
  Words16 w{};
  for (std::size_t i = 0; i < 8; ++i) {
    w[i] = left[i];
    w[i + 8] = right[i];
  }
  return {kBlake3Iv, w, 0, kBlockLen, kParent};
}

Words8 finish(const PendingBlock& p) { return compress(p.cv, p.words, p.counter, p.len, p.flags); }

}  // namespace

std::array<std::uint8_t, 32> blake3(std::string_view data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t chunks = data.empty() ? 1 : (data.size() + kChunkLen - 1) / kChunkLen;
  PendingBlock root;
  if (chunks == 1) {
    root = chunk_pending(bytes, data.size(), 0);
  } else {
    // The stack of completed subtrees: merging after each chunk by the trailing zero bits of the
    // chunk count gives the tree BLAKE3 defines (left subtrees are full powers of two).
    std::vector<Words8> stack;
    for (std::uint64_t c = 0; c + 1 < chunks; ++c) {
      Words8 cv = finish(chunk_pending(bytes + c * kChunkLen, kChunkLen, c));
      std::uint64_t total = c + 1;
      while ((total & 1) == 0) {
        cv = finish(parent_pending(stack.back(), cv));
        stack.pop_back();
        total >>= 1;
      }
      stack.push_back(cv);
    }
    const std::uint64_t last = chunks - 1;
    Words8 cv = finish(chunk_pending(bytes + last * kChunkLen, data.size() - last * kChunkLen, last));
    while (stack.size() > 1) {
      cv = finish(parent_pending(stack.back(), cv));
      stack.pop_back();
    }
    root = parent_pending(stack.back(), cv);
  }
  const Words8 out = compress(root.cv, root.words, root.counter, root.len, root.flags | kRoot);
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(out[i] >> (8 * b));
  return digest;
}

std::string blake3_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto d = blake3(data);
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace kestovan::base
