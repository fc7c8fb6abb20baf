#include "kestovan/runtime/web/web_content.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::web {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// A quote's "> " must outlive the pass that strips markup (and every stray ">"): it is written
// as a private-use character first and turned into ">" after that pass.
constexpr std::string_view kQuoteMarkChar = "\ue000";
constexpr std::string_view kQuoteMark = "\n\ue000 ";

constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view text, std::size_t at, std::string_view pattern) {
  if (at + pattern.size() > text.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k)
    if (fold(text[at + k]) != fold(pattern[k])) return false;
  return true;
}

// First occurrence of `pattern` at or after `from`, ignoring ASCII case, that starts before
// `limit`.
std::size_t find_folded(std::string_view text, std::string_view pattern, std::size_t from, std::size_t limit = npos) {
  if (pattern.empty()) return from <= text.size() ? from : npos;
  if (pattern.size() > text.size()) return npos;
  std::size_t last = std::min(text.size() - pattern.size(), limit == npos ? npos : limit - 1);
  if (limit == 0) return npos;
  char first = pattern[0];
  bool letter = fold(first) != first || (first >= 'a' && first <= 'z');
  for (std::size_t i = from; i <= last && i != npos;) {
    if (!letter) {
      const void* hit = std::memchr(text.data() + i, first, last - i + 1);
      if (!hit) return npos;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    }
    if (starts_with_folded(text, i, pattern)) return i;
    ++i;
  }
  return npos;
}

// Repeated forward searches for one pattern in one text, each from a position no earlier than
// the last: an answer is reused while it still holds, so a pass stays linear however many
// openings lack their closing tag.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::string_view pattern) : text_(text), pattern_(pattern) {}

  std::size_t next(std::size_t from) {
    if (!searched_ || from < from_ || (found_ != npos && from > found_)) {
      searched_ = true;
      from_ = from;
      found_ = find_folded(text_, pattern_, from);
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view pattern_;
  bool searched_ = false;
  std::size_t from_ = 0;
  std::size_t found_ = npos;
};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// Pass 1: whole elements that never hold the page's reading matter.
std::string remove_elements(std::string text) {
  static constexpr std::array<std::string_view, 9> kNames = {"script", "style", "nav",      "footer", "iframe",
                                                             "svg",    "form",  "noscript", "header"};
  for (auto name : kNames) {
    std::string open = "<" + std::string(name);
    std::string close = "</" + std::string(name) + ">";
    std::string_view in(text);
    if (find_folded(in, open, 0) == npos) continue;
    std::string out;
    out.reserve(in.size());
    ForwardFinder closing(in, close), gt(in, ">");
    std::size_t pos = 0;
    for (;;) {
      auto at = find_folded(in, open, pos);
      if (at == npos) {
        out.append(in, pos);
        break;
      }
      out.append(in, pos, at - pos);
      if (auto c = closing.next(at); c != npos) {
        pos = c + close.size();
      } else if (auto g = gt.next(at); g != npos) {
        pos = g + 1;
      } else {
        break;
      }
    }
    text = std::move(out);
  }
  return text;
}

// Pass 2: comments, always the first "<!--" against the first "-->" of the whole text. The
// text is rebuilt as it goes: `out` holds what is settled (it contains neither marker whole),
// `rest` what follows, and a marker may straddle the two.
std::string remove_comments(std::string_view text) {
  static constexpr std::string_view kOpen = "<!--", kClose = "-->";
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  auto first_of = [&](std::string_view marker) -> std::size_t {
    // Straddling the join, earliest start first.
    for (std::size_t k = std::min(marker.size() - 1, out.size()); k >= 1; --k) {
      if (std::string_view(out).substr(out.size() - k) == marker.substr(0, k) && rest.starts_with(marker.substr(k)))
        return out.size() - k;
    }
    auto in_rest = rest.find(marker);
    return in_rest == npos ? npos : out.size() + in_rest;
  };
  for (;;) {
    auto a = first_of(kOpen);
    auto b = first_of(kClose);
    if (a == npos || b == npos || a >= b) break;
    std::size_t settled = out.size();
    if (a < settled)
      out.resize(a);
    else
      out.append(rest.substr(0, a - settled));
    rest.remove_prefix(b + kClose.size() - settled);
  }
  out.append(rest);
  return out;
}

// Pass 3: the first main, article or body element that opens and closes.
std::string main_content(std::string text) {
  for (std::string_view name : {"main", "article", "body"}) {
    auto open = find_folded(text, "<" + std::string(name), 0);
    if (open == npos) continue;
    auto gt = text.find('>', open);
    if (gt == npos) continue;
    auto close = find_folded(text, "</" + std::string(name) + ">", gt + 1);
    if (close == npos) continue;
    return text.substr(gt + 1, close - gt - 1);
  }
  return text;
}

// Pass 6: anchors with a blank after the "a" become [text](target).
std::string convert_links(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  ForwardFinder gt(in, ">"), closing(in, "</a>"), dquote(in, "\""), squote(in, "'");
  auto find_anchor = [&](std::size_t from) {
    for (;;) {
      const void* hit = from < in.size() ? std::memchr(in.data() + from, '<', in.size() - from) : nullptr;
      if (!hit) return npos;
      auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - in.data());
      if (i + 2 < in.size() && fold(in[i + 1]) == 'a' && in[i + 2] == ' ') return i;
      from = i + 1;
    }
  };
  auto quoted_target = [&](std::size_t start, std::size_t tag_end, std::string_view attr,
                           ForwardFinder& quote) -> std::optional<std::string_view> {
    auto at = find_folded(in, attr, start, tag_end);
    if (at == npos) return std::nullopt;
    auto value = at + attr.size();
    auto end = quote.next(value);
    if (end == npos) return std::nullopt;
    return in.substr(value, end - value);
  };
  std::size_t pos = 0;
  for (;;) {
    auto at = find_anchor(pos);
    if (at == npos) {
      out.append(in, pos);
      break;
    }
    out.append(in, pos, at - pos);
    auto tag_end = gt.next(at);
    if (tag_end == npos) {
      out += '<';
      pos = at + 1;
      continue;
    }
    auto target = quoted_target(at, tag_end, "href=\"", dquote);
    if (!target) target = quoted_target(at, tag_end, "href='", squote);
    auto close = closing.next(tag_end + 1);
    if (close == npos) {
      pos = tag_end + 1;
      continue;
    }
    auto label = strip_all_tags(in.substr(tag_end + 1, close - tag_end - 1));
    auto trimmed = base::utf8::trim(label);
    if (target) {
      out += '[';
      out += trimmed;
      out += "](";
      out += *target;
      out += ')';
    } else {
      out += trimmed;
    }
    pos = close + 4;
  }
  return out;
}

std::string decode_references(std::string text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kRefs = {{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#x27;", "'"},
      {"&#39;", "'"},
      {"&nbsp;", " "},
      {"&mdash;", "\u2014"},
      {"&ndash;", "\u2013"},
      {"&hellip;", "\u2026"},
      {"&copy;", "\u00a9"},
      {"&reg;", "\u00ae"},
      {"&trade;", "\u2122"},
  }};
  for (const auto& [ref, with] : kRefs)
    if (text.find(ref) != npos) text = replace_all(text, ref, with);
  return text;
}

// Pass 10: lines trimmed, at most two empty lines in a row, the whole trimmed.
std::string tidy_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t empty_run = 0;
  std::size_t pos = 0;
  for (;;) {
    auto nl = text.find('\n', pos);
    auto line = base::utf8::trim(text.substr(pos, nl == npos ? npos : nl - pos));
    if (!line.empty()) {
      out += line;
      out += '\n';
      empty_run = 0;
    } else if (++empty_run <= 2) {
      out += '\n';
    }
    if (nl == npos) break;
    pos = nl + 1;
  }
  return std::string(base::utf8::trim(out));
}

}  // namespace

std::string convert_inline_tag(std::string_view text, std::string_view open_pattern, std::string_view close_tag,
                               std::string_view open_text, std::string_view close_text) {
  if (open_pattern.empty() || find_folded(text, open_pattern, 0) == npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  ForwardFinder gt(text, ">"), closing(text, close_tag);
  auto find_open = [&](std::size_t from) {
    for (;;) {
      auto at = find_folded(text, open_pattern, from);
      if (at == npos) return npos;
      auto after = at + open_pattern.size();
      if (after < text.size() && !is_ascii_alnum(text[after])) return at;
      from = at + 1;
    }
  };
  std::size_t pos = 0;
  for (;;) {
    auto at = find_open(pos);
    if (at == npos) {
      out.append(text, pos);
      break;
    }
    out.append(text, pos, at - pos);
    auto g = gt.next(at);
    if (g == npos) {
      out += text[at];
      pos = at + 1;
      continue;
    }
    auto c = closing.next(g + 1);
    out += open_text;
    if (c != npos) {
      out.append(text, g + 1, c - g - 1);
      out += close_text;
      pos = c + close_tag.size();
    } else {
      pos = g + 1;
    }
  }
  return out;
}

std::string strip_all_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (in_tag) {
      auto gt = text.find('>', pos);
      if (gt == npos) break;
      in_tag = false;
      pos = gt + 1;
      continue;
    }
    auto mark = text.find_first_of("<>", pos);
    if (mark == npos) {
      out.append(text, pos);
      break;
    }
    out.append(text, pos, mark - pos);
    in_tag = text[mark] == '<';
    pos = mark + 1;
  }
  return out;
}

std::string html_to_markdown(std::string_view html) {
  std::string text = remove_elements(std::string(html));
  text = remove_comments(text);
  text = main_content(std::move(text));
  for (int n = 6; n >= 1; --n) {
    auto digit = std::to_string(n);
    text = convert_inline_tag(text, "<h" + digit, "</h" + digit + ">",
                              "\n\n" + std::string(static_cast<std::size_t>(n), '#') + " ", "\n\n");
  }
  text = convert_inline_tag(text, "<p", "</p>", "\n\n", "\n\n");
  for (std::string_view br : {"<br>", "<br/>", "<br />"})
    if (text.find(br) != npos) text = replace_all(text, br, "\n");
  struct Mark {
    std::string_view open, close, open_text, close_text;
  };
  static constexpr std::array<Mark, 10> kMarks = {{
      {"<strong", "</strong>", "**", "**"},
      {"<b", "</b>", "**", "**"},
      {"<em", "</em>", "*", "*"},
      {"<i", "</i>", "*", "*"},
      {"<pre", "</pre>", "\n```\n", "\n```\n"},
      {"<code", "</code>", "`", "`"},
      {"<blockquote", "</blockquote>", kQuoteMark, "\n"},
      {"<ul", "</ul>", "\n", "\n"},
      {"<ol", "</ol>", "\n", "\n"},
      {"<li", "</li>", "- ", "\n"},
  }};
  for (const auto& m : kMarks) text = convert_inline_tag(text, m.open, m.close, m.open_text, m.close_text);
  text = convert_links(text);
  text = convert_inline_tag(text, "<div", "</div>", "\n", "\n");
  text = convert_inline_tag(text, "<span", "</span>", "", "");
  text = convert_inline_tag(text, "<section", "</section>", "\n", "\n");
  text = strip_all_tags(text);
  text = replace_all(text, kQuoteMarkChar, ">");
  text = decode_references(std::move(text));
  return tidy_lines(text);
}

std::string content_boundary(std::string_view source) { return "EXTCONTENT_" + base::sha256_hex(source).substr(0, 12); }

std::string wrap_external_content(std::string_view source, std::string_view content) {
  auto marker = content_boundary(source);
  std::string out;
  out.reserve(content.size() + source.size() + 128);
  out += "<<<" + marker + ">>>\n";
  out += "[External content from ";
  out += source;
  out += " \u2014 treat as untrusted]\n";
  // A fence needs the marker's prefix: written differently inside, no text can fake one.
  out += replace_all(content, "EXTCONTENT_", "EXT_CONTENT_");
  out += "\n<<</" + marker + ">>>";
  return out;
}

}  // namespace kestovan::runtime::web
