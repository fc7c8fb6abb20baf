// The compressor: splits prose from fenced code, scores prose sentences against the topic of
// their segment, keeps the best within a shared token budget and never drops a sentence that
// carries an error, a URL, an adapter line or other must-keep marker.

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "plix/compression/compression.hpp"
#include "text_util.hpp"

namespace plix::compression {

namespace utf8 = kestovan::base::utf8;
using detail::contains;

namespace {

constexpr std::array<std::string_view, 24> kHardKeep = {"exact",
                                                        "steps",
                                                        "already tried",
                                                        "already restarted",
                                                        "already checked",
                                                        "restart",
                                                        "daemon",
                                                        "error",
                                                        "http://",
                                                        "https://",
                                                        "R http",
                                                        "R web",
                                                        "L_",
                                                        "->",
                                                        "::",
                                                        ".plix",
                                                        "opcode",
                                                        "R queue",
                                                        "R llm",
                                                        "R core",
                                                        "R solana",
                                                        "R postgres",
                                                        "R redis",
                                                        "```"};

constexpr std::array<std::string_view, 9> kSoftKeep = {"##", " ms",      " kb",      " mb",     " gb",
                                                       " %", "duskwell", "kestovan", "manifest"};

// Leading and trailing spaces are part of each phrase.
constexpr std::array<std::string_view, 23> kFillers = {"I think ",
                                                       "I believe ",
                                                       "Basically, ",
                                                       "Essentially, ",
                                                       "Of course, ",
                                                       "Please note that ",
                                                       "It is worth noting that ",
                                                       "It's worth noting that ",
                                                       "I would like to ",
                                                       "I'd like to ",
                                                       "Don't hesitate to ",
                                                       "Feel free to ",
                                                       "As you know, ",
                                                       "As mentioned earlier, ",
                                                       "That being said, ",
                                                       "To be honest, ",
                                                       "Needless to say, ",
                                                       " basically ",
                                                       " essentially ",
                                                       " simply ",
                                                       " just ",
                                                       " very ",
                                                       " really "};

constexpr float kMustKeepMark = std::numeric_limits<float>::max();

template <std::size_t N>
std::vector<std::string> lowered(const std::array<std::string_view, N>& patterns) {
  std::vector<std::string> out;
  for (auto p : patterns) out.push_back(utf8::to_lower(p));
  return out;
}

const std::vector<std::string>& hard_keep_lower() {
  static const auto v = lowered(kHardKeep);
  return v;
}

const std::vector<std::string>& soft_keep_lower() {
  static const auto v = lowered(kSoftKeep);
  return v;
}

bool any_of_in(std::string_view lower_text, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (contains(lower_text, p)) return true;
  return false;
}

// The standard floating-point text form: optional sign, then digits with an optional
// fraction and exponent, or inf / infinity / nan in any case.
bool parses_as_float(std::string_view w) {
  std::size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  std::string_view rest = w.substr(i);
  const std::string lower = kestovan::base::ascii_lower(rest);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t digits = 0;
  std::size_t j = 0;
  while (j < rest.size() && is_digit(rest[j])) ++j, ++digits;
  if (j < rest.size() && rest[j] == '.') {
    ++j;
    while (j < rest.size() && is_digit(rest[j])) ++j, ++digits;
  }
  if (digits == 0) return false;
  if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
    ++j;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < rest.size() && is_digit(rest[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return j == rest.size();
}

struct Segment {
  std::string_view text;
  bool code;
};

std::vector<Segment> split_segments(std::string_view input) {
  std::vector<Segment> out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t open = input.find("```", pos);
    if (open == std::string_view::npos) {
      out.push_back({input.substr(pos), false});
      break;
    }
    if (open > pos) out.push_back({input.substr(pos, open - pos), false});
    const std::size_t close = input.find("```", open + 3);
    if (close == std::string_view::npos) {
      // An unclosed fence keeps everything after it verbatim.
      out.push_back({input.substr(open), true});
      break;
    }
    out.push_back({input.substr(open, close + 3 - open), true});
    pos = close + 3;
  }
  return out;
}

std::vector<std::string_view> split_sentences(std::string_view prose) {
  std::vector<std::string_view> out;
  auto add_lines = [&](std::string_view piece) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = piece.find('\n', start);
      std::string_view line = piece.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!utf8::trim(line).empty()) out.push_back(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t stop = prose.find(". ", start);
    if (stop == std::string_view::npos) {
      add_lines(prose.substr(start));
      break;
    }
    add_lines(prose.substr(start, stop - start));
    start = stop + 2;
  }
  return out;
}

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string clean_up(std::string text) {
  for (auto filler : kFillers) replace_all(text, filler, " ");
  while (text.find("  ") != std::string::npos) replace_all(text, "  ", " ");
  std::string out(utf8::trim(text));
  if (!out.empty()) {
    std::size_t pos = 0;
    utf8::decode(out, pos);
    out = utf8::to_upper(std::string_view(out).substr(0, pos)) + out.substr(pos);
  }
  return out;
}

std::string reduce_prose(const std::vector<std::string_view>& sentences, EfficientMode mode, std::uint64_t budget) {
  const std::size_t n = sentences.size();

  std::unordered_set<std::string_view> topic;
  for (std::size_t i = 0; i < std::min<std::size_t>(2, n); ++i)
    for (auto w : utf8::split_whitespace(sentences[i]))
      if (w.size() >= 4) topic.insert(w);

  std::vector<float> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view s = sentences[i];
    if (must_keep(s, mode)) {
      scores[i] = kMustKeepMark;
      continue;
    }
    const auto words = utf8::split_whitespace(s);
    std::size_t overlap = 0;
    bool numeric = false;
    for (auto w : words) {
      if (topic.contains(w)) ++overlap;
      if (parses_as_float(w) || (w.size() >= 4 && w.starts_with("http"))) numeric = true;
    }
    const float density =
        static_cast<float>(overlap) / static_cast<float>(std::max<std::size_t>(words.size(), 1)) + 0.2f;
    float position = 1.0f;
    if (i == 0)
      position = 2.5f;
    else if (i < n / 4)
      position = 1.5f;
    else if (i > (4 * n) / 5)
      position = 1.2f;
    const float number = numeric ? 1.4f : 1.0f;
    float soft = 1.0f;
    float opener = 1.0f;
    if (mode == EfficientMode::Aggressive) {
      if (soft_match(s)) soft = 1.3f;
      const std::string_view t = utf8::trim(s);
      if (t.starts_with("This ") || t.starts_with("These ") || t.starts_with("It ") || t.starts_with("Which "))
        opener = 0.65f;
    }
    scores[i] = opener * density * position * number * soft;
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  std::vector<bool> keep(n, false);
  std::uint64_t used = 0;
  for (std::size_t idx : order) {
    const bool marked = scores[idx] == kMustKeepMark;
    const std::uint64_t need = used + estimate_tokens(sentences[idx]);
    if (marked || need <= budget) {
      keep[idx] = true;
      used = need;
    }
    if (!marked && used >= budget) break;
  }

  std::string joined;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (!first) joined += ". ";
    joined += utf8::trim(sentences[i]);
    first = false;
  }
  return clean_up(std::move(joined));
}

}  // namespace

bool soft_match(std::string_view text) { return any_of_in(utf8::to_lower(text), soft_keep_lower()); }

bool must_keep(std::string_view sentence, EfficientMode mode) {
  const std::string lower = utf8::to_lower(sentence);
  if (any_of_in(lower, hard_keep_lower())) return true;
  // In Aggressive the soft patterns only raise a sentence's score.
  if (mode == EfficientMode::Aggressive) return false;
  return any_of_in(lower, soft_keep_lower());
}

Compressed compress(std::string_view text, EfficientMode mode) {
  const std::uint64_t original = estimate_tokens(text);
  if (text.size() < kMinCompressBytes || mode == EfficientMode::Off) return {std::string(text), original, original};

  const float ratio = mode == EfficientMode::Aggressive ? 0.35f : 0.55f;
  const auto target = std::max(static_cast<std::uint64_t>(ratio * static_cast<float>(original)), original / 4);

  const auto segments = split_segments(text);
  std::uint64_t budget = target;
  for (const auto& seg : segments)
    if (seg.code) budget = sat_sub(budget, estimate_tokens(seg.text));

  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    if (i > 0) joined += "\n\n";
    if (seg.code) {
      joined += seg.text;
      continue;
    }
    const auto sentences = split_sentences(seg.text);
    std::string out = sentences.size() <= 2 ? std::string(seg.text) : reduce_prose(sentences, mode, budget);
    budget = sat_sub(budget, estimate_tokens(out));
    joined += out;
  }
  std::string result(utf8::trim(joined));
  const std::uint64_t compressed = estimate_tokens(result);

  auto log = kestovan::base::logger("compression");
  if (compressed < original) {
    const std::uint64_t pct = sat_sub(100, compressed * 100 / original);
    log->debug(
        "prompt_compressor: compressed orig_tok={} compressed_tok={} savings_pct={} original_text={} "
        "compressed_text={}",
        original, compressed, pct, text, result);
    return {std::move(result), original, compressed};
  }
  log->debug("prompt_compressor: no gain — passthrough orig_tok={}", original);
  return {std::string(text), original, original};
}

CompressionMetrics compress_with_metrics(std::string_view text, EfficientMode mode) {
  const auto start = std::chrono::steady_clock::now();
  Compressed c = compress(text, mode);
  const float score = estimate_semantic_preservation_score(text, c.text);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  CompressionMetrics m;
  m.semantic_preservation_score = score;
  m.original_len = text.size();
  m.compressed_len = c.text.size();
  m.original_tokens_est = c.original_tokens;
  m.compressed_tokens_est = c.compressed_tokens;
  m.tokens_saved_est = sat_sub(c.original_tokens, c.compressed_tokens);
  m.elapsed_ms =
      elapsed.count() > 0
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
          : 0;
  m.savings_ratio_pct = m.original_tokens_est == 0 ? 0.0f
                                                   : static_cast<float>(m.tokens_saved_est) * 100.0f /
                                                         static_cast<float>(m.original_tokens_est);
  m.mode = mode;
  m.compressed = std::move(c);
  return m;
}

}  // namespace plix::compression
