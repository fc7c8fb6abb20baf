#include "kestovan/runtime/tools/subprocess_sandbox.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/shell_words.hpp"
#include "runtime_log.hpp"
#include "tools/path_rules.hpp"

namespace kestovan::runtime::tools {

namespace {

std::string not_listed(std::string_view name) {
  return "Command '" + std::string(name) +
         "' is not in the exec allowlist. Add it to exec_policy.allowed_commands or exec_policy.safe_bins.";
}

std::string blocked_form(std::string_view what) {
  return "Command blocked: " + std::string(what) + " is not allowed in Allowlist mode.";
}

bool listed(std::string_view name, const types::ExecPolicy& policy) {
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  return has(policy.safe_bins) || has(policy.allowed_commands);
}

// What follows the last "/" and then the last "\".
std::string_view program_name(std::string_view word) {
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  if (auto back = word.rfind('\\'); back != std::string_view::npos) word.remove_prefix(back + 1);
  return word;
}

bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : word.substr(0, eq))
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::string> check_forms(const std::vector<std::string>& argv, std::size_t first,
                                       const types::ExecPolicy& policy, int depth);

// The program that env or xargs would start (its index), after their options.
std::optional<std::size_t> env_program(const std::vector<std::string>& argv, std::size_t first, bool& split_string) {
  for (std::size_t i = first + 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") return i + 1 < argv.size() ? std::optional(i + 1) : std::nullopt;
    if (w == "-S" || w.starts_with("--split-string") || (w.starts_with("-S") && w.size() > 2)) {
      split_string = true;
      return std::nullopt;
    }
    if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir") {
      ++i;
      continue;
    }
    if (w.starts_with("-") || is_assignment(w)) continue;
    return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> xargs_program(const std::vector<std::string>& argv, std::size_t first) {
  static constexpr std::array<std::string_view, 18> kWithValue = {"-a",
                                                                  "-d",
                                                                  "-E",
                                                                  "-I",
                                                                  "-L",
                                                                  "-n",
                                                                  "-P",
                                                                  "-s",
                                                                  "--arg-file",
                                                                  "--delimiter",
                                                                  "--eof",
                                                                  "--replace",
                                                                  "--max-lines",
                                                                  "--max-args",
                                                                  "--max-procs",
                                                                  "--max-chars",
                                                                  "--process-slot-var",
                                                                  "-R"};
  for (std::size_t i = first + 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") return i + 1 < argv.size() ? std::optional(i + 1) : std::nullopt;
    if (std::find(kWithValue.begin(), kWithValue.end(), w) != kWithValue.end()) {
      ++i;
      continue;
    }
    if (w.starts_with("-")) continue;
    return i;
  }
  return std::nullopt;
}

bool has_word(std::string_view text, std::string_view word) {
  auto is_word = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + 1)) {
    bool left = p == 0 || !is_word(text[p - 1]);
    bool right = p + word.size() >= text.size() || !is_word(text[p + word.size()]);
    if (left && right) return true;
  }
  return false;
}

// An awk that runs commands (system(), getline from a command, "|" pipes), writes files (">"),
// or reads its program from a file that cannot be looked at.
bool awk_unsafe(const std::vector<std::string>& argv, std::size_t first) {
  for (std::size_t i = first + 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") continue;
    if (w.starts_with("-f") || w.starts_with("--file") || w == "-E" || w.starts_with("--exec") || w == "-i" ||
        w.starts_with("--include") || w == "-l" || w.starts_with("--load"))
      return true;
    if (has_word(w, "system") || has_word(w, "getline") || w.find('|') != std::string::npos ||
        w.find('>') != std::string::npos)
      return true;
  }
  return false;
}

// Scans one sed script for the commands that run programs or write files (e, w, W, and the
// e and w flags of s). An unreadable script counts as unsafe.
bool sed_script_unsafe(std::string_view s) {
  std::size_t i = 0;
  auto at_end = [&] { return i >= s.size(); };
  auto skip_blank = [&] {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto skip_delimited = [&](char d) -> bool {  // past the closing `d`, honouring backslashes
    while (!at_end()) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i++] == d) return true;
    }
    return false;
  };
  auto skip_to_end_of_command = [&] {
    while (!at_end() && s[i] != ';' && s[i] != '\n') ++i;
  };
  auto skip_line = [&] {
    while (!at_end() && s[i] != '\n') {
      if (s[i] == '\\') ++i;
      ++i;
    }
  };
  auto address = [&]() -> bool {
    if (at_end()) return true;
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      while (!at_end() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
    } else if (s[i] == '$') {
      ++i;
    } else if (s[i] == '/') {
      ++i;
      if (!skip_delimited('/')) return false;
      while (!at_end() && (s[i] == 'I' || s[i] == 'M')) ++i;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      char d = s[i + 1];
      i += 2;
      if (!skip_delimited(d)) return false;
    }
    return true;
  };
  for (;;) {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';' || s[i] == '}')) ++i;
    if (at_end()) return false;
    if (!address()) return true;
    skip_blank();
    if (!at_end() && s[i] == ',') {
      ++i;
      skip_blank();
      if (!at_end() && (s[i] == '+' || s[i] == '~')) ++i;
      if (!address()) return true;
      skip_blank();
    }
    while (!at_end() && (s[i] == '!' || s[i] == ' ' || s[i] == '\t')) ++i;
    if (at_end()) return true;
    const char cmd = s[i++];
    switch (cmd) {
      case '{':
        break;
      case '#':
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
        skip_line();
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skip_to_end_of_command();
        break;
      case 'e':
      case 'w':
      case 'W':
        return true;
      case 's': {
        if (at_end()) return true;
        const char d = s[i++];
        if (!skip_delimited(d) || !skip_delimited(d)) return true;
        while (!at_end() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          if (s[i] == 'e' || s[i] == 'w' || s[i] == 'W') return true;
          ++i;
        }
        break;
      }
      case 'y': {
        if (at_end()) return true;
        const char d = s[i++];
        if (!skip_delimited(d) || !skip_delimited(d)) return true;
        break;
      }
      case '=':
      case 'd':
      case 'D':
      case 'F':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
        break;
      default:
        return true;
    }
  }
}

bool sed_unsafe(const std::vector<std::string>& argv, std::size_t first) {
  std::vector<std::string_view> scripts;
  bool script_given = false;
  bool options_done = false;
  std::optional<std::string_view> first_operand;
  for (std::size_t i = first + 1; i < argv.size(); ++i) {
    std::string_view w = argv[i];
    if (!options_done && w == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && w.starts_with("--")) {
      if (w.starts_with("--in-place") || w.starts_with("--file")) return true;
      if (w.starts_with("--expression=")) {
        scripts.push_back(w.substr(13));
        script_given = true;
      } else if (w == "--expression") {
        if (i + 1 >= argv.size()) return true;
        scripts.push_back(argv[++i]);
        script_given = true;
      } else if (w == "--line-length") {
        ++i;
      }
      continue;
    }
    if (!options_done && w.size() > 1 && w[0] == '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        const char o = w[k];
        if (o == 'i' || o == 'f') return true;
        if (o == 'e' || o == 'l') {
          std::string_view value = w.substr(k + 1);
          if (value.empty()) {
            if (i + 1 >= argv.size()) return true;
            value = argv[++i];
          }
          if (o == 'e') {
            scripts.push_back(value);
            script_given = true;
          }
          break;
        }
      }
      continue;
    }
    if (!first_operand) first_operand = w;
  }
  if (!script_given && first_operand) scripts.push_back(*first_operand);
  for (auto script : scripts)
    if (sed_script_unsafe(script)) return true;
  return false;
}

bool tee_writes(const std::vector<std::string>& argv, std::size_t first) {
  bool options_done = false;
  for (std::size_t i = first + 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (!options_done && w == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && w.size() > 1 && w[0] == '-') continue;
    return true;
  }
  return false;
}

std::optional<std::string> check_forms(const std::vector<std::string>& argv, std::size_t first,
                                       const types::ExecPolicy& policy, int depth) {
  if (first >= argv.size()) return std::nullopt;
  if (depth > 8) return blocked_form("`env` or `xargs` nested this deep");
  const std::string name = base::ascii_lower(std::string(program_name(argv[first])));
  if (name == "env" || name == "xargs") {
    bool split_string = false;
    std::optional<std::size_t> inner =
        name == "env" ? env_program(argv, first, split_string) : xargs_program(argv, first);
    if (split_string) return blocked_form("`env -S`");
    if (!inner) {
      // xargs without a program runs echo.
      if (name == "xargs" && !listed("echo", policy)) return not_listed("echo");
      return std::nullopt;
    }
    std::string_view inner_name = program_name(argv[*inner]);
    if (!listed(inner_name, policy)) return not_listed(inner_name);
    return check_forms(argv, *inner, policy, depth + 1);
  }
  if (name == "find") {
    for (std::size_t i = first + 1; i < argv.size(); ++i) {
      const std::string& w = argv[i];
      if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir" || w == "-delete")
        return blocked_form("`find " + w + "`");
    }
  }
  if ((name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") && awk_unsafe(argv, first))
    return blocked_form("`awk` with system(), getline, pipes, redirection or a program file");
  if (name == "sed" && sed_unsafe(argv, first)) return blocked_form("`sed -i`, `sed -f` or the sed e and w commands");
  if (name == "tee" && tee_writes(argv, first)) return blocked_form("`tee` to a file");
  return std::nullopt;
}

}  // namespace

std::vector<std::string> sandbox_environment(const std::vector<std::string>& extra_names,
                                             const ChildEnvValues& given) {
  std::vector<std::string> env;
  constexpr std::string_view kPrefix = "/opt/homebrew/bin:/usr/local/bin";
  auto path = detail::utf8_env("PATH");
  if (!path || path->empty()) {
    base::env_set(env, "PATH", std::string(kPrefix) + ":/usr/bin:/bin");
  } else if (path->contains("/opt/homebrew/bin") || path->contains("/usr/local/bin")) {
    base::env_set(env, "PATH", *path);
  } else {
    base::env_set(env, "PATH", std::string(kPrefix) + ":" + *path);
  }
  for (const char* name : {"HOME", "TMPDIR", "TMP", "TEMP", "LANG", "LC_ALL", "TERM"})
    if (auto v = detail::utf8_env(name)) base::env_set(env, name, *v);
  for (const auto& name : extra_names) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) continue;
    auto known = std::find_if(given.begin(), given.end(), [&](const auto& kv) { return kv.first == name; });
    if (known != given.end()) {
      if (known->second.find('\0') == std::string::npos) base::env_set(env, name, known->second);
      continue;
    }
    if (auto v = detail::utf8_env(name.c_str())) base::env_set(env, name, *v);
  }
  return env;
}

void sandbox_command(base::ChildSpec& plan, const std::vector<std::string>& extra_names, const ChildEnvValues& given) {
  plan.env = sandbox_environment(extra_names, given);
}

std::optional<std::string> contains_shell_metacharacters(std::string_view c) {
  if (c.contains('`')) return "backtick command substitution";
  if (c.contains("$(")) return "$() command substitution";
  if (c.contains("${")) return "${} variable expansion";
  if (c.contains(';')) return "semicolon command chaining";
  if (c.contains('|')) return "pipe operator";
  if (c.contains('>') || c.contains('<')) return "I/O redirection";
  if (c.contains('{') || c.contains('}')) return "brace expansion";
  if (c.contains('\n') || c.contains('\r')) return "embedded newline";
  if (c.contains('\0')) return "null byte";
  if (c.contains('&')) return "ampersand operator";
  return std::nullopt;
}

std::optional<std::string> validate_command_allowlist(std::string_view command, const types::ExecPolicy& policy) {
  switch (policy.mode) {
    case types::ExecSecurityMode::Deny:
      return "Shell execution is disabled (exec_policy.mode = deny)";
    case types::ExecSecurityMode::Full:
      log()->warn("Shell exec in full mode — no restrictions command={}", base::utf8::truncate(command, 100));
      return std::nullopt;
    case types::ExecSecurityMode::Allowlist:
      break;
  }
  if (auto label = contains_shell_metacharacters(command))
    return "Command blocked: contains " + *label + ". Shell metacharacters are not allowed in Allowlist mode.";
  std::string_view trimmed = base::utf8::trim(command);
  std::string_view first = trimmed;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t next = i;
    if (base::utf8::is_whitespace(base::utf8::decode(trimmed, next))) {
      first = trimmed.substr(0, i);
      break;
    }
    i = next;
  }
  std::string_view name = program_name(first);
  if (name.empty()) return std::nullopt;
  if (!listed(name, policy)) return not_listed(name);
  // The words the command will run as: a listed program must not start an unlisted one.
  if (auto words = split_shell_words(command); words && !words->empty()) return check_forms(*words, 0, policy, 0);
  return std::nullopt;
}

std::optional<std::string> validate_argv_allowlist(const std::vector<std::string>& argv,
                                                   const types::ExecPolicy& policy) {
  switch (policy.mode) {
    case types::ExecSecurityMode::Deny:
      return "process_start is disabled (exec_policy.mode = deny)";
    case types::ExecSecurityMode::Full:
      return std::nullopt;
    case types::ExecSecurityMode::Allowlist:
      break;
  }
  if (argv.empty()) return std::nullopt;
  std::string_view name = program_name(argv[0]);
  if (!listed(name, policy)) return not_listed(name);
  return check_forms(argv, 0, policy, 0);
}

namespace {

// Waits, without blocking a thread, until the child is reaped and its group has no live member.
boost::asio::awaitable<bool> wait_tree_gone(base::ChildProcess& child, std::chrono::steady_clock::time_point until) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    child.try_wait();
    if (!child.tree_alive()) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

boost::asio::awaitable<bool> kill_tree_unix(base::ChildProcess& child, std::chrono::milliseconds grace) {
  const auto capped = std::min<std::chrono::milliseconds>(grace, std::chrono::seconds(60));
  child.signal_tree(SIGTERM);
  const bool ended = co_await wait_tree_gone(child, std::chrono::steady_clock::now() + capped);
  if (ended) co_return true;
  log()->warn("Process still alive after grace period, sending SIGKILL pid={}", child.pid());
  child.signal_tree(SIGKILL);
  co_await wait_tree_gone(child, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  co_return child.reaped();
}

}  // namespace kestovan::runtime::tools
