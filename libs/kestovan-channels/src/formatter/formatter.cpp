#include "kestovan/channels/formatter/formatter.hpp"

#include <array>
#include <vector>

#include "kestovan/base/utf8.hpp"

namespace kestovan::channels {

using types::OutputFormat;

namespace {

namespace utf8 = base::utf8;
constexpr auto npos = std::string_view::npos;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// Lines cut at each line feed; a final line feed starts no extra empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// A "*" whose neighbours (where there are any) are not "*".
bool lone_asterisk_at(std::string_view text, std::size_t i) {
  return text[i] == '*' && (i == 0 || text[i - 1] != '*') && (i + 1 == text.size() || text[i + 1] != '*');
}

std::string remove_lone_asterisks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!lone_asterisk_at(text, i)) out += text[i];
  return out;
}

struct LinkSpan {
  std::size_t open;   // the "["
  std::size_t mid;    // the "]("
  std::size_t close;  // the ")"
};

// The first "[", the first "](" at or after it, the first ")" after that.
std::optional<LinkSpan> find_link(std::string_view text, std::size_t from) {
  const auto open = text.find('[', from);
  if (open == npos) return std::nullopt;
  const auto mid = text.find("](", open);
  if (mid == npos) return std::nullopt;
  const auto close = text.find(')', mid + 2);
  if (close == npos) return std::nullopt;
  return LinkSpan{open, mid, close};
}

// Replaces every link by `render(text, target)`. Each search starts again where the last
// replacement began (nothing before it holds a "["), so a "[" inside a rendered link takes
// part in the next search, as a search from the start of the rewritten text would find it.
template <class Render>
std::string rewrite_links(std::string_view input, Render render) {
  std::string text(input);
  std::size_t from = 0;
  std::string out;
  while (auto link = find_link(text, from)) {
    const auto label = std::string_view(text).substr(link->open + 1, link->mid - link->open - 1);
    const auto target = std::string_view(text).substr(link->mid + 2, link->close - link->mid - 2);
    std::string replacement = render(label, target);
    if (replacement.find('[') == npos) {
      // Nothing in the replacement can start a link: keep it and search on in what follows.
      out.append(text, from, link->open - from);
      out += replacement;
      from = link->close + 1;
      continue;
    }
    out.append(text, from, link->open - from);
    text = replacement + text.substr(link->close + 1);
    from = 0;
  }
  out.append(text, from);
  return out;
}

// Replaces every pair of `marker` and the text between by open + inner + close. With
// `rescan_left`, a replacement may join a "*" left of it into a new marker, so the next
// search starts one byte before it.
std::string rewrite_pairs(std::string_view input, std::string_view marker, std::string_view open,
                          std::string_view close, bool rescan_left) {
  std::string text(input);
  std::size_t from = 0;
  for (;;) {
    const auto first = text.find(marker, from);
    if (first == npos) break;
    const auto second = text.find(marker, first + marker.size());
    if (second == npos) break;
    std::string rewritten;
    rewritten.reserve(text.size() + open.size() + close.size());
    rewritten.append(text, 0, first);
    rewritten += open;
    rewritten.append(text, first + marker.size(), second - first - marker.size());
    rewritten += close;
    rewritten.append(text, second + marker.size());
    text = std::move(rewritten);
    from = rescan_left && first > 0 ? first - 1 : first;
  }
  return text;
}

bool starts_fence(std::string_view t) { return t.size() > 2 && (t.starts_with("```") || t.starts_with("~~~")); }

bool is_bullet(std::string_view t) {
  return t.size() >= 2 && (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ "));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string telegram_html(std::string_view input) {
  const std::string text = replace_all(replace_all(input, "\r\n", "\n"), "\r", "\n");
  const auto lines = lines_of(text);
  std::vector<std::string> blocks;
  std::size_t i = 0;
  while (i < lines.size()) {
    const auto t = utf8::trim(lines[i]);
    if (t.empty()) {
      ++i;
      continue;
    }
    if (starts_fence(t)) {
      const auto fence = t.substr(0, 3);
      std::vector<std::string> code;
      ++i;
      while (i < lines.size()) {
        const auto c = utf8::trim(lines[i]);
        if (c.size() > 2 && c.starts_with(fence)) {
          ++i;
          break;
        }
        code.emplace_back(lines[i]);
        ++i;
      }
      blocks.push_back("<pre><code>" + escape_html(join(code, "\n")) + "</code></pre>");
      continue;
    }
    if (auto h = heading_text(t)) {
      blocks.push_back("<b>" + render_inline_markdown(utf8::trim(*h)) + "</b>");
      ++i;
      continue;
    }
    if (t.starts_with('>')) {
      std::vector<std::string> quoted;
      while (i < lines.size()) {
        const auto q = utf8::trim(lines[i]);
        if (q.empty() || !q.starts_with('>')) break;
        quoted.push_back(render_inline_markdown(utf8::trim_start(q.substr(1))));
        ++i;
      }
      blocks.push_back("<blockquote>" + join(quoted, "\n") + "</blockquote>");
      continue;
    }
    if (is_bullet(t)) {
      std::vector<std::string> items;
      while (i < lines.size()) {
        const auto b = utf8::trim(lines[i]);
        if (!is_bullet(b)) break;
        items.push_back("\u2022 " + render_inline_markdown(utf8::trim(b.substr(2))));
        ++i;
      }
      blocks.push_back(join(items, "\n"));
      continue;
    }
    if (ordered_list_item(t)) {
      std::vector<std::string> items;
      while (i < lines.size()) {
        const auto item = ordered_list_item(utf8::trim(lines[i]));
        if (!item) break;
        items.push_back(std::to_string(items.size() + 1) + ". " + render_inline_markdown(utf8::trim(*item)));
        ++i;
      }
      blocks.push_back(join(items, "\n"));
      continue;
    }
    std::vector<std::string> para;
    while (i < lines.size()) {
      const auto p = utf8::trim(lines[i]);
      if (p.empty() || starts_fence(p) || heading_text(p) || p.starts_with('>') || is_bullet(p) || ordered_list_item(p))
        break;
      para.emplace_back(p);
      ++i;
    }
    blocks.push_back(render_inline_markdown(join(para, "\n")));
  }
  return join(blocks, "\n\n");
}

std::string slack_mrkdwn(std::string_view text) {
  const auto bold = rewrite_pairs(text, "**", "*", "*", /*rescan_left=*/true);
  return rewrite_links(bold, [](std::string_view label, std::string_view target) {
    return "<" + std::string(target) + "|" + std::string(label) + ">";
  });
}

std::string text_with_target(std::string_view label, std::string_view target) {
  return std::string(label) + " (" + std::string(target) + ")";
}

std::string plain_text(std::string_view text) {
  auto out = replace_all(text, "**", "");
  out = remove_lone_asterisks(out);
  out = replace_all(out, "`", "");
  return rewrite_links(out, text_with_target);
}

// ---- WeCom's plain rendering

bool wecom_fence_line(std::string_view t) {
  if (t.empty() || (t[0] != '`' && t[0] != '~')) return false;
  for (char c : t.substr(1))
    if (c != t[0] && !is_alnum(c)) return false;
  return true;
}

bool wecom_rule_line(std::string_view t) {
  if (t.size() < 3) return false;
  for (char c : t)
    if (c != '-' && c != '=') return false;
  return true;
}

bool wecom_table_separator(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c != ' ' && c != '-' && c != ':' && c != '|') return false;
  return true;
}

std::string wecom_images(std::string w) {
  for (;;) {
    const auto bang = w.find("![");
    if (bang == npos) break;
    const auto mid = w.find("](", bang);
    if (mid == npos) break;
    const auto close = w.find(')', mid + 2);
    if (close == npos) break;
    const auto alt = std::string_view(w).substr(bang + 2, mid - bang - 2);
    const auto target = std::string_view(w).substr(mid + 2, close - mid - 2);
    std::string shown = alt.empty() ? std::string(target) : text_with_target(alt, target);
    w = w.substr(0, bang) + shown + w.substr(close + 1);
  }
  return w;
}

std::string wecom_autolinks(std::string w) {
  for (;;) {
    const auto open = w.find('<');
    if (open == npos) break;
    const auto close = w.find('>', open + 1);
    if (close == npos) break;
    const auto inner = std::string_view(w).substr(open + 1, close - open - 1);
    if (inner.size() < 7 ||
        !(inner.starts_with("http://") || inner.starts_with("https://") || inner.starts_with("mailto:")))
      break;
    w = w.substr(0, open) + std::string(inner) + w.substr(close + 1);
  }
  return w;
}

std::string wecom_line(std::string_view line) {
  std::string w(line);
  const auto start = utf8::trim_start(line);
  std::size_t hashes = 0;
  while (hashes < start.size() && start[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 6 && hashes < start.size() && start[hashes] == ' ') {
    auto h = utf8::trim(start.substr(hashes + 1));
    while (!h.empty() && h.back() == '#') h.remove_suffix(1);
    w = std::string(utf8::trim_end(h));
  }
  for (;;) {
    w = std::string(utf8::trim_start(w));
    if (!w.starts_with('>')) break;
    w.erase(0, 1);
  }
  static constexpr std::array<std::string_view, 9> kTaskMarks = {"- [ ] ", "- [x] ", "- [X] ", "* [ ] ", "* [x] ",
                                                                 "* [X] ", "+ [ ] ", "+ [x] ", "+ [X] "};
  for (const auto mark : kTaskMarks)
    if (w.starts_with(mark)) {
      w.erase(0, mark.size());
      break;
    }
  if (const auto row = utf8::trim(w); row.size() > 2 && row.starts_with('|') && row.ends_with('|')) {
    const auto inner = row.substr(1, row.size() - 2);
    std::string joined;
    std::size_t pos = 0;
    for (bool first = true;; first = false) {
      const auto bar = inner.find('|', pos);
      const auto cell = utf8::trim(inner.substr(pos, bar == npos ? npos : bar - pos));
      if (!first) joined += "    ";
      joined += cell;
      if (bar == npos) break;
      pos = bar + 1;
    }
    w = std::move(joined);
  }
  w = wecom_images(std::move(w));
  w = rewrite_links(w, text_with_target);
  w = wecom_autolinks(std::move(w));
  for (const auto marker : {"**", "__", "~~", "`"}) w = replace_all(w, marker, "");
  w = remove_lone_asterisks(w);
  return std::string(utf8::trim(w));
}

std::string wecom_plain(std::string_view input) {
  const std::string text = replace_all(input, "\r\n", "\n");
  std::vector<std::string> out;
  bool in_code = false;
  for (const auto line : lines_of(text)) {
    const auto t = utf8::trim(line);
    if (wecom_fence_line(t)) {
      in_code = !in_code;
      continue;
    }
    if (in_code) {
      out.emplace_back(utf8::trim_end(line));
      continue;
    }
    if (wecom_rule_line(t) || wecom_table_separator(t)) continue;
    out.push_back(wecom_line(line));
  }
  std::vector<std::string> kept;
  for (auto& line : out)
    if (kept.empty() || !line.empty() || !kept.back().empty()) kept.push_back(std::move(line));
  return std::string(utf8::trim(join(kept, "\n")));
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string_view> heading_text(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= line.size() || line[hashes] != ' ') return std::nullopt;
  return line.substr(hashes + 1);
}

std::optional<std::string_view> ordered_list_item(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && is_digit(line[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  const auto after = line.substr(digits);
  if (!after.starts_with(". ") && !after.starts_with(") ")) return std::nullopt;
  return after.substr(2);
}

std::string render_inline_markdown(std::string_view input) {
  std::string text = escape_html(input);
  // The target goes inside a double-quoted attribute, so its own quotes are escaped too.
  text = rewrite_links(text, [](std::string_view label, std::string_view target) {
    return "<a href=\"" + replace_all(target, "\"", "&quot;") + "\">" + std::string(label) + "</a>";
  });
  text = rewrite_pairs(text, "**", "<b>", "</b>", /*rescan_left=*/false);
  text = rewrite_pairs(text, "`", "<code>", "</code>", /*rescan_left=*/false);

  // Italics between lone asterisks; an asterisk left without a partner stays literal, so
  // the output never holds an unclosed <i>.
  std::size_t lone = 0;
  for (std::size_t i = 0; i < text.size(); ++i) lone += lone_asterisk_at(text, i) ? 1 : 0;
  std::string out;
  out.reserve(text.size() + lone * 3);
  bool italic = false;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!lone_asterisk_at(text, i)) {
      out += text[i];
      continue;
    }
    ++seen;
    if (!italic && seen == lone) {
      out += '*';
      continue;
    }
    out += italic ? "</i>" : "<i>";
    italic = !italic;
  }
  return out;
}

std::string format_for_channel(std::string_view text, OutputFormat format) {
  switch (format) {
    case OutputFormat::Markdown:
      return std::string(text);
    case OutputFormat::TelegramHtml:
      return telegram_html(text);
    case OutputFormat::SlackMrkdwn:
      return slack_mrkdwn(text);
    case OutputFormat::PlainText:
      return plain_text(text);
  }
  return std::string(text);
}

std::string format_for_wecom(std::string_view text, OutputFormat format) {
  if (format == OutputFormat::PlainText) return wecom_plain(text);
  return format_for_channel(text, format);
}

}  // namespace kestovan::channels
