#include "kestovan/runtime/tools/shell_job_guard.hpp"

#include <array>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/shell_words.hpp"
#include "tools/unicode_regex.hpp"

namespace kestovan::runtime::tools {

namespace {

// nohup or disown as a command: at the start or after ; or |, as the last part of a path, or
// after && or ||. The word boundary after the name is tested in code.
const re2::RE2& detach_pattern() {
  static const re2::RE2 re("(?i)(?:^|[;|])" KESTOVAN_RE_S "*(?:nohup|disown)|/(?:nohup|disown)|&&" KESTOVAN_RE_S
                           "*(?:nohup|disown)|\\|\\|" KESTOVAN_RE_S "*(?:nohup|disown)");
  return re;
}

std::string refusal() {
  return "shell_exec cannot run shell job-control or background syntax (nohup/disown, or `&` for backgrounding). Use "
         "`process_start` with `command` + `args` and optional `cwd`, then `process_poll` / `process_kill`.";
}

void remove_all(std::string& s, std::string_view what) {
  for (std::size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
}

std::string_view trim_end(std::string_view s) {
  std::string_view t = base::utf8::trim(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

std::string_view trim_start(std::string_view s) {
  std::string_view t = base::utf8::trim(s);
  if (t.empty()) return t;
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

}  // namespace

std::string strip_quoted_regions(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_single = false, in_double = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      out += ' ';
      if (!in_single) in_double = !in_double;
      ++i;
    } else if (c == '\'') {
      out += ' ';
      if (!in_double) in_single = !in_single;
      ++i;
    } else if (in_single || in_double) {
      out += ' ';
      base::utf8::decode(s, i);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> preflight_shell_job_control(std::string_view command, bool argv_form) {
  const std::string stripped = strip_quoted_regions(command);
  const std::string_view text = trim_start(stripped);
  bool detaches = false;
  detail::for_each_match(
      detach_pattern(), text,
      [&](std::string_view whole, std::string_view) {
        return detail::word_boundary_at(text, detail::offset_in(text, whole) + whole.size());
      },
      [&](std::string_view, std::string_view) {
        detaches = true;
        return false;
      });
  if (detaches) return refusal();
  if (!argv_form) return std::nullopt;

  std::string rest = stripped;
  static constexpr std::array<std::string_view, 11> kRedirections = {"2>&1",  "1>&2", "0>&1", "3>&1", "2>&2", "1>&1",
                                                                     "2>>&1", ">&1",  ">&2",  "<&2",  "<&1"};
  for (auto r : kRedirections) remove_all(rest, r);
  remove_all(rest, "&&");
  if (rest.find(" &") != std::string::npos || rest.find("\t&") != std::string::npos) return refusal();
  std::string_view tail = trim_end(rest);
  if (tail.size() > 1 && tail.back() == '&') {
    std::string_view before = trim_end(tail.substr(0, tail.size() - 1));
    if (before.empty() || (before.back() != '&' && before.back() != '>')) return refusal();
  }
  if (auto words = split_shell_words(command)) {
    for (const auto& w : *words)
      if (w == "&" || w == ";" || w == "|") return refusal();
  }
  return std::nullopt;
}

}  // namespace kestovan::runtime::tools
