#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include "kestovan/runtime/llm/tokenizers.hpp"

#include <pcre2.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestovan/base/bounded_memo.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::llm::tokenizers {

namespace detail {
std::span<const unsigned char> o200k_rank_blob();
std::span<const unsigned char> cl100k_rank_blob();
}  // namespace detail

namespace {

// The encodings' pre-tokenising patterns, as published with their rank files.
constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kCl100kPattern =
    R"(('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

std::string inflate_all(std::span<const unsigned char> blob) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("token ranks: inflateInit failed");
  z.next_in = const_cast<Bytef*>(blob.data());
  z.avail_in = static_cast<uInt>(blob.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("token ranks: corrupt table");
    }
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Bytes to rank, open addressing over the table's own bytes: one allocation for the whole map
// instead of one node per entry, so building it (over 200,000 entries, on the first count of
// the process) and each lookup of the merge loop stay cheap.
class RankMap {
 public:
  void build(const std::string& table, std::size_t expected) {
    std::size_t cap = 1;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    spans_.reserve(expected);
    std::size_t at = 0;
    while (at < table.size()) {
      std::size_t len = 0;
      int shift = 0;
      for (;;) {
        const auto b = static_cast<unsigned char>(table[at++]);
        len |= static_cast<std::size_t>(b & 0x7F) << shift;
        shift += 7;
        if ((b & 0x80) == 0) break;
      }
      insert(table, at, len);
      at += len;
    }
    table_ = &table;
  }

  std::uint32_t find(std::string_view bytes) const {
    for (std::size_t i = hash(bytes) & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) return kNoRank;
      const Span& s = spans_[slot - 1];
      if (s.len == bytes.size() && std::memcmp(table_->data() + s.at, bytes.data(), bytes.size()) == 0)
        return slot - 1;
    }
  }

 private:
  struct Span {
    std::uint32_t at;
    std::uint32_t len;
  };

  static std::size_t hash(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  // Every record takes the next rank; a byte string listed twice keeps its first rank.
  void insert(const std::string& table, std::size_t at, std::size_t len) {
    const std::string_view bytes(table.data() + at, len);
    const auto rank = static_cast<std::uint32_t>(spans_.size());
    spans_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(len)});
    if (spans_.size() * 2 > slots_.size()) grow(table);
    for (std::size_t i = hash(bytes) & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = rank + 1;
        return;
      }
      const Span& s = spans_[slot - 1];
      if (s.len == len && std::memcmp(table.data() + s.at, bytes.data(), len) == 0) return;
    }
  }

  void grow(const std::string& table) {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    mask_ = slots_.size() - 1;
    for (const std::uint32_t slot : old) {
      if (slot == 0) continue;
      const Span& s = spans_[slot - 1];
      std::size_t i = hash(std::string_view(table.data() + s.at, s.len)) & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  const std::string* table_ = nullptr;
  std::vector<Span> spans_;  // by rank
  std::vector<std::uint32_t> slots_;  // rank + 1, 0 when empty
  std::size_t mask_ = 0;
};

class Encoder {
 public:
  Encoder(std::span<const unsigned char> blob, std::string_view pattern) : table_(inflate_all(blob)) {
    // (LEB128 length, bytes) records in rank order.
    ranks_.build(table_, 220000);
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                              &offset, nullptr));
    if (!code_) throw std::runtime_error("token ranks: pattern does not compile");
    (void)pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
  }

  std::uint64_t count(std::string_view raw) const {
    if (raw.empty()) return 0;
    std::string cleaned;
    std::string_view text = raw;
    if (!base::utf8::is_valid(raw)) {
      cleaned = base::utf8::sanitize(raw);
      text = cleaned;
    }
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    std::uint64_t total = 0;
    std::size_t at = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    while (at < text.size()) {
      const int rc = pcre2_match(code_.get(), subject, text.size(), at, PCRE2_NO_UTF_CHECK, md.get(), nullptr);
      if (rc < 0) break;  // no piece left (the patterns match any remaining character)
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      if (ov[1] <= ov[0]) {
        ++at;
        continue;
      }
      total += piece_tokens(text.substr(ov[0], ov[1] - ov[0]));
      at = ov[1];
    }
    return total;
  }

 private:
  std::uint32_t rank_of(std::string_view bytes) const { return ranks_.find(bytes); }

  // The byte-pair merge: the adjacent pair of lowest rank is joined until no pair has one.
  std::uint64_t piece_tokens(std::string_view piece) const {
    if (piece.size() == 1 || rank_of(piece) != kNoRank) return 1;
    struct Part {
      std::size_t start;
      std::uint32_t rank;
    };
    std::vector<Part> parts;
    parts.reserve(piece.size() + 1);
    for (std::size_t i = 0; i <= piece.size(); ++i) parts.push_back({i, kNoRank});
    const auto pair_rank = [&](std::size_t i) -> std::uint32_t {
      if (i + 2 >= parts.size()) return kNoRank;
      return rank_of(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
    };
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) parts[i].rank = pair_rank(i);
    while (parts.size() > 2) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i].rank < best) {
          best = parts[i].rank;
          at = i;
        }
      if (best == kNoRank) break;
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      parts[at].rank = pair_rank(at);
      if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
    }
    return parts.size() - 1;
  }

  std::string table_;
  RankMap ranks_;
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
};

const Encoder& encoder(Encoding e) {
  if (e == Encoding::O200kBase) {
    static const Encoder o200k(detail::o200k_rank_blob(), kO200kPattern);
    return o200k;
  }
  static const Encoder cl100k(detail::cl100k_rank_blob(), kCl100kPattern);
  return cl100k;
}

// A count is a pure function of the encoding and the text, and the same texts come back turn
// after turn (the prompt's memory sections, a persona, lines shown again): the latest counts are
// kept, keyed by the whole text, so a changed text is counted afresh. Bounded in entries and in
// bytes; when either bound is reached the memory starts over.
class CountMemo {
 public:
  std::optional<std::uint64_t> find(Encoding e, std::string_view text) {
    auto counts = memo_.find(text);
    return counts ? (*counts)[slot(e)] : std::nullopt;
  }
  void keep(Encoding e, std::string_view text, std::uint64_t n) {
    if (text.size() > kMaxTextBytes) return;
    // The text's count in the other encoding, when known, stays beside this one.
    Counts counts = memo_.find(text).value_or(Counts{});
    counts[slot(e)] = n;
    memo_.keep(text, counts);
  }
  void clear() { memo_.clear(); }

 private:
  static constexpr std::size_t kMaxTextBytes = std::size_t{256} << 10;
  using Counts = std::array<std::optional<std::uint64_t>, 2>;
  static std::size_t slot(Encoding e) { return e == Encoding::O200kBase ? 0 : 1; }

  base::BoundedMemo<Counts> memo_{
      {.max_entries = 512, .max_bytes = std::size_t{4} << 20, .max_key_bytes = kMaxTextBytes}};
};

CountMemo& count_memo() {
  static CountMemo memo;
  return memo;
}

}  // namespace

std::uint64_t count_tokens(Encoding encoding, std::string_view text) {
  if (text.empty()) return 0;
  CountMemo& memo = count_memo();
  if (auto n = memo.find(encoding, text)) return *n;
  const std::uint64_t n = encoder(encoding).count(text);
  memo.keep(encoding, text, n);
  return n;
}

std::uint64_t count_tokens_uncached(Encoding encoding, std::string_view text) {
  return encoder(encoding).count(text);
}

void forget_token_counts() { count_memo().clear(); }

std::uint64_t count_tokens_o200k(std::string_view text) { return count_tokens(Encoding::O200kBase, text); }

std::uint64_t count_tokens_cl100k(std::string_view text) { return count_tokens(Encoding::Cl100kBase, text); }

}  // namespace kestovan::runtime::llm::tokenizers
