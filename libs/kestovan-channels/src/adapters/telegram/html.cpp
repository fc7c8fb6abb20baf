// Telegram's HTML: the sanitiser, the mention check and the tag-aware splitter.

#include <algorithm>
#include <array>

#include "adapters/telegram/telegram.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::channels {

namespace {

constexpr std::array<std::string_view, 12> kKeptTags = {
    "a", "b", "i", "s", "u", "em", "pre", "code", "strong", "tg-emoji", "blockquote", "tg-spoiler"};

// The tag name of a tag's inner text: leading slashes dropped, up to white space or "/".
std::string tag_name(std::string_view inner) {
  while (inner.starts_with('/')) inner.remove_prefix(1);
  std::size_t pos = 0;
  std::size_t end = inner.size();
  while (pos < inner.size()) {
    std::size_t at = pos;
    char32_t cp = base::utf8::decode(inner, pos);
    if (cp == U'/' || base::utf8::is_whitespace(cp)) {
      end = at;
      break;
    }
  }
  return base::utf8::to_lower(inner.substr(0, end));
}

bool kept(const std::string& name) { return std::ranges::find(kKeptTags, name) != kKeptTags.end(); }

// UTF-16 code units of a UTF-8 text, with the byte offset where each unit count begins.
std::vector<std::size_t> utf16_offsets(std::string_view text) {
  std::vector<std::size_t> at;  // at[k] = byte offset of UTF-16 unit k; at.back() = size
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = base::utf8::decode(text, pos);
    at.push_back(start);
    if (cp > 0xFFFF) at.push_back(start);  // a surrogate pair: its second half cannot be a start
  }
  at.push_back(text.size());
  return at;
}

struct Token {
  bool tag = false;
  bool closing = false;
  std::string name;
  std::string_view text;
};

std::vector<Token> tokenize(std::string_view html) {
  std::vector<Token> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    auto lt = html.find('<', pos);
    if (lt != pos) {
      auto end = lt == std::string_view::npos ? html.size() : lt;
      out.push_back({false, false, {}, html.substr(pos, end - pos)});
      pos = end;
      continue;
    }
    auto gt = html.find('>', lt);
    if (gt == std::string_view::npos) {
      out.push_back({false, false, {}, html.substr(lt)});
      break;
    }
    auto inner = html.substr(lt + 1, gt - lt - 1);
    out.push_back({true, inner.starts_with('/'), tag_name(inner), html.substr(lt, gt - lt + 1)});
    pos = gt + 1;
  }
  return out;
}

// The cut in `text` for at most `room` bytes: the last line feed, else a character boundary
// not inside an "&...;" escape. The second value is the bytes to skip after it.
std::pair<std::size_t, std::size_t> cut_point(std::string_view text, std::size_t room) {
  std::size_t cut = base::utf8::floor_char_boundary(text, room);
  auto nl = text.substr(0, cut).rfind('\n');
  if (nl != std::string_view::npos) return {nl, 1};
  auto amp = text.substr(0, cut).rfind('&');
  if (amp != std::string_view::npos && cut - amp <= 10 &&
      text.substr(amp, cut - amp).find(';') == std::string_view::npos && amp > 0) {
    cut = amp;
  }
  return {cut, 0};
}

}  // namespace

std::string sanitize_telegram_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c != '<') {
      out.push_back(c);
      ++pos;
      continue;
    }
    auto gt = text.find('>', pos + 1);
    if (gt == std::string_view::npos) {
      out += "&lt;";
      ++pos;
      continue;
    }
    auto inner = text.substr(pos + 1, gt - pos - 1);
    if (kept(tag_name(inner))) {
      out.push_back('<');
      out.append(inner);
      out.push_back('>');
    } else {
      out += "&lt;";
      out.append(inner);
      out += "&gt;";
    }
    pos = gt + 1;
  }
  return out;
}

bool check_mention_entities(const nlohmann::json& message, std::string_view bot_username) {
  if (!message.is_object()) return false;
  const std::string needle = "@" + base::utf8::to_lower(bot_username);
  for (auto [list_key, text_key] : {std::pair{"entities", "text"}, std::pair{"caption_entities", "caption"}}) {
    const auto* entities = polling::get_array(message, list_key);
    if (!entities) continue;
    const std::string text = polling::str_or(message, text_key, "");
    const auto units = utf16_offsets(text);
    const auto total = static_cast<std::int64_t>(units.size() - 1);
    for (const auto& e : *entities) {
      if (polling::str_or(e, "type", "") != "mention") continue;
      const auto offset = polling::get_i64(e, "offset").value_or(0);
      const auto length = polling::get_i64(e, "length").value_or(0);
      if (offset < 0 || length < 0 || offset > total || length > total - offset) continue;
      const auto from = units[static_cast<std::size_t>(offset)];
      const auto to = units[static_cast<std::size_t>(offset + length)];
      if (to < from) continue;
      if (base::utf8::to_lower(std::string_view(text).substr(from, to - from)) == needle) return true;
    }
  }
  return false;
}

std::vector<std::string> split_telegram_html(std::string_view html, std::size_t max_len) {
  if (html.size() <= max_len) return {std::string(html)};
  std::vector<std::string> pieces;
  std::vector<Token> open;  // opening tags not yet closed, outermost first
  auto closing_cost = [&] {
    std::size_t n = 0;
    for (const auto& t : open) n += t.name.size() + 3;
    return n;
  };
  auto reopen = [&] {
    std::string s;
    for (const auto& t : open) s += t.text;
    return s;
  };
  std::string cur;
  std::size_t prefix = 0;  // bytes of `cur` that only reopen tags
  auto flush = [&] {
    std::string piece = std::move(cur);
    for (auto it = open.rbegin(); it != open.rend(); ++it) piece += "</" + it->name + ">";
    pieces.push_back(std::move(piece));
    cur = reopen();
    prefix = cur.size();
  };
  for (const auto& tok : tokenize(html)) {
    if (tok.tag) {
      auto after = open;
      if (tok.closing) {
        auto it = std::find_if(after.rbegin(), after.rend(), [&](const Token& t) { return t.name == tok.name; });
        if (it != after.rend()) after.erase(std::next(it).base());
      } else {
        after.push_back(tok);
      }
      std::size_t after_cost = 0;
      for (const auto& t : after) after_cost += t.name.size() + 3;
      if (cur.size() > prefix && cur.size() + tok.text.size() + after_cost > max_len) flush();
      cur += tok.text;
      open = std::move(after);
      continue;
    }
    std::string_view text = tok.text;
    while (!text.empty()) {
      const std::size_t used = cur.size() + closing_cost();
      const std::size_t room = used < max_len ? max_len - used : 0;
      if (text.size() <= room) {
        cur += text;
        break;
      }
      auto [cut, skip] = cut_point(text, room);
      if (cut == 0 && skip == 0 && cur.size() <= prefix) {
        // Not even one character fits beside the reopened tags: give up on them.
        open.clear();
        cur.clear();
        prefix = 0;
        cut = base::utf8::floor_char_boundary(text, max_len);
        if (cut == 0) cut = base::utf8::ceil_char_boundary(text, 1);
      }
      cur += text.substr(0, cut);
      text.remove_prefix(std::min(text.size(), cut + skip));
      flush();
    }
  }
  if (cur.size() > prefix || pieces.empty()) {
    for (auto it = open.rbegin(); it != open.rend(); ++it) cur += "</" + it->name + ">";
    pieces.push_back(std::move(cur));
  }
  return pieces;
}

std::string telegram_html_to_plain(std::string_view html) {
  std::string out;
  for (const auto& tok : tokenize(html)) {
    if (!tok.tag) out += tok.text;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEscapes = {
      {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}};
  for (auto [from, to] : kEscapes) {
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

}  // namespace kestovan::channels
