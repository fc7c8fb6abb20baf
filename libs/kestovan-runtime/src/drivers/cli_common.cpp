#include "drivers/cli_common.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "drivers/driver_common.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/audit/vitals_classifier.hpp"
#include "kestovan/runtime/tools/cli_version_probe.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers::detail {

using nlohmann::json;

namespace {

constexpr std::string_view kAllowed[] = {"PATH",
                                         "HOME",
                                         "USER",
                                         "LOGNAME",
                                         "SHELL",
                                         "LANG",
                                         "LANGUAGE",
                                         "LC_ALL",
                                         "LC_CTYPE",
                                         "LC_MESSAGES",
                                         "TERM",
                                         "TMPDIR",
                                         "TMP",
                                         "TEMP",
                                         "TZ",
                                         "XDG_CONFIG_HOME",
                                         "XDG_DATA_HOME",
                                         "XDG_CACHE_HOME",
                                         "XDG_STATE_HOME",
                                         "XDG_RUNTIME_DIR",
                                         "HTTP_PROXY",
                                         "HTTPS_PROXY",
                                         "NO_PROXY",
                                         "ALL_PROXY",
                                         "http_proxy",
                                         "https_proxy",
                                         "no_proxy",
                                         "all_proxy",
                                         "SSL_CERT_FILE",
                                         "SSL_CERT_DIR",
                                         "NODE_EXTRA_CA_CERTS",
                                         "NVM_DIR",
                                         "NVM_BIN"};

constexpr std::string_view kProviderKeys[] = {
    "OPENAI_API_KEY",      "ANTHROPIC_API_KEY", "GEMINI_API_KEY",      "GOOGLE_API_KEY",    "GROQ_API_KEY",
    "DEEPSEEK_API_KEY",    "MISTRAL_API_KEY",   "TOGETHER_API_KEY",    "FIREWORKS_API_KEY", "OPENROUTER_API_KEY",
    "PERPLEXITY_API_KEY",  "COHERE_API_KEY",    "AI21_API_KEY",        "CEREBRAS_API_KEY",  "SAMBANOVA_API_KEY",
    "HUGGINGFACE_API_KEY", "XAI_API_KEY",       "REPLICATE_API_TOKEN", "BRAVE_API_KEY",     "TAVILY_API_KEY",
    "ELEVENLABS_API_KEY"};

}  // namespace

std::vector<std::string> cli_child_environment(const std::vector<std::string>& current, std::string_view tool_prefix,
                                               std::initializer_list<std::string_view> extra) {
  std::vector<std::string> out;
  for (const auto& entry : current) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    const bool own = name.starts_with(tool_prefix);
    bool allowed = own;
    for (auto a : kAllowed) allowed = allowed || name == a;
    for (auto a : extra) allowed = allowed || name == a;
    if (!allowed) continue;
    bool denied = false;
    for (auto k : kProviderKeys) denied = denied || name == k;
    if (!own) {
      std::string lower = base::ascii_lower(name);
      denied = denied || lower.ends_with("_secret") || lower.ends_with("_token") || lower.ends_with("_password");
    }
    if (!denied) out.push_back(entry);
  }
  return out;
}

std::string cli_program(const std::optional<std::string>& cli_path, std::string_view fallback) {
  return cli_path && !cli_path->empty() ? *cli_path : std::string(fallback);
}

std::vector<std::string> cli_args(std::string prompt, bool streaming, std::vector<std::string> options,
                                  std::string model) {
  std::vector<std::string> args = {"-p", std::move(prompt), "--output-format"};
  if (streaming) {
    args.push_back("stream-json");
    args.push_back("--verbose");
  } else {
    args.push_back("json");
  }
  for (auto& o : options) args.push_back(std::move(o));
  args.push_back("--model");
  args.push_back(std::move(model));
  return args;
}

bool cli_available(const std::string& program, std::string_view login_dir,
                   std::initializer_list<std::string_view> login_files) {
  if (tools::probe_stdout(program, {"--version"})) return true;
  const char* home = std::getenv("HOME");
  if (!home || !base::utf8::is_valid(home)) return false;
  std::error_code ec;
  const auto dir = std::filesystem::path(home) / login_dir;
  for (auto f : login_files)
    if (std::filesystem::exists(dir / f, ec)) return true;
  return false;
}

std::vector<std::string> cli_message_blocks(const std::vector<types::Message>& messages) {
  std::vector<std::string> blocks;
  for (const auto& m : messages) {
    std::string text = m.content.text_content();
    if (text.empty()) continue;
    const char* label = m.role == types::Role::System ? "System" : m.role == types::Role::User ? "User" : "Assistant";
    blocks.push_back("[" + std::string(label) + "]\n" + text);
  }
  return blocks;
}

std::string join_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += "\n\n";
    out += blocks[i];
  }
  return out;
}

namespace {

// A string-or-null field: absent and null give nothing; any other type makes the record unreadable.
bool opt_string(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_usage(const json& obj, std::optional<std::pair<std::uint64_t, std::uint64_t>>& out) {
  auto it = obj.find("usage");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  std::uint64_t in = 0, o = 0;
  for (auto [key, dst] : {std::pair{"input_tokens", &in}, std::pair{"output_tokens", &o}}) {
    auto v = it->find(key);
    if (v == it->end()) continue;
    if (!is_u64(*v)) return false;
    *dst = v->get<std::uint64_t>();
  }
  out = std::make_pair(in, o);
  return true;
}

}  // namespace

std::optional<CliJsonOutput> read_cli_json_output(std::string_view text) {
  if (base::json_text_too_deep(text)) return std::nullopt;
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  CliJsonOutput out;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
  if (!opt_string(root, "result", out.result) || !opt_string(root, "content", out.content) ||
      !opt_string(root, "text", out.text) || !read_usage(root, usage))
    return std::nullopt;
  if (auto c = root.find("cost_usd"); c != root.end() && !c->is_null() && !c->is_number()) return std::nullopt;
  if (usage) {
    out.input_tokens = usage->first;
    out.output_tokens = usage->second;
  }
  return out;
}

std::expected<CliStreamEvent, std::string> read_cli_stream_event(std::string_view line) {
  if (auto deep = check_json_depth(line, "output line")) return std::unexpected(deep->message);
  json root;
  try {
    root = json::parse(line);
  } catch (const json::exception& e) {
    // The reader quotes what it last read, which may be any bytes the tool printed.
    return std::unexpected(base::utf8::escape_invalid(e.what()));
  }
  if (!root.is_object()) return std::unexpected(std::string("expected an object"));
  CliStreamEvent ev;
  if (auto t = root.find("type"); t != root.end()) {
    if (!t->is_string()) return std::unexpected(std::string("invalid type for `type`"));
    ev.type = t->get<std::string>();
  }
  if (!opt_string(root, "content", ev.content) || !opt_string(root, "result", ev.result) || !read_usage(root, ev.usage))
    return std::unexpected(std::string("invalid field type"));
  if (auto m = root.find("message"); m != root.end() && !m->is_null()) {
    if (!m->is_object()) return std::unexpected(std::string("invalid type for `message`"));
    std::vector<std::pair<std::string, std::string>> blocks;
    if (auto c = m->find("content"); c != m->end()) {
      if (!c->is_array()) return std::unexpected(std::string("invalid type for `content`"));
      for (const auto& b : *c) {
        if (!b.is_object()) return std::unexpected(std::string("invalid message block"));
        std::optional<std::string> type, text;
        if (!opt_string(b, "type", type) || !opt_string(b, "text", text))
          return std::unexpected(std::string("invalid message block"));
        blocks.emplace_back(type.value_or(""), text.value_or(""));
      }
    }
    ev.message_blocks = std::move(blocks);
  }
  return ev;
}

namespace {

base::ChildSpec child_spec(const ChildCommand& command) {
  base::ChildSpec plan;
  plan.program = command.program;
  plan.args = command.args;
  plan.env = command.env;
  return plan;
}

base::ChildRunOptions child_options(const ChildCommand& command, std::size_t max_capture) {
  base::ChildRunOptions options;
  if (command.timeout.count() > 0) options.timeout = command.timeout;
  options.out.max_bytes = max_capture;
  options.err.max_bytes = max_capture;
  return options;
}

// Splits a byte stream into lines ("\n" and a "\r" before it removed); a last line without
// "\n" is left for take_rest().
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view data) {
    buf_.append(data);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1)
      emit(std::string_view(buf_).substr(start, nl - start));
    buf_.erase(0, start);
  }
  std::optional<std::string> take_rest() {
    if (buf_.empty()) return std::nullopt;
    std::string line = std::move(buf_);
    buf_.clear();
    if (line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  void emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line_(line);
  }
  std::function<void(std::string_view)> on_line_;
  std::string buf_;
};

}  // namespace

ChildResult run_child(const ChildCommand& command, std::size_t max_capture) {
  return base::run_child(child_spec(command), child_options(command, max_capture));
}

std::string decode_trimmed(const std::string& bytes) {
  return std::string(base::utf8::trim(base::utf8::sanitize(bytes)));
}

int cli_exit_code(const ChildResult& r) { return r.exit ? r.exit->code().value_or(1) : 1; }

boost::asio::awaitable<ChildResult> run_child_collect(ChildCommand command) {
  co_return co_await base::async_run_child(child_spec(command), child_options(command, 64u * 1024u * 1024u));
}

boost::asio::awaitable<ChildResult> run_child_streaming(
    ChildCommand command, std::function<boost::asio::awaitable<void>(std::string)> on_line) {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 64);
  auto result = std::make_shared<ChildResult>();
  auto options = child_options(command, 64u * 1024u * 1024u);
  options.out.max_bytes = 0;  // handed over as lines instead
  options.cancel = std::make_shared<base::ChildCancel>();
  auto splitter = std::make_shared<LineSplitter>([channel = ch.get()](std::string_view line) {
    try {
      // Blocks the pool thread while the channel is full: back-pressure on the child.
      channel->async_send(boost::system::error_code{}, std::string(line), boost::asio::use_future).get();
    } catch (...) {
      // The reader has gone; keep draining so the child can finish.
    }
  });
  options.out.on_data = [splitter](std::string_view data) { splitter->feed(data); };
  // A reader that is abandoned stops the child and unblocks a pool thread waiting to hand it a line.
  struct StopOnDrop {
    std::shared_ptr<base::ChildCancel> cancel;
    std::shared_ptr<Channel> ch;
    ~StopOnDrop() {
      cancel->cancel();
      ch->close();
    }
  } stop{options.cancel, ch};
  boost::asio::co_spawn(
      ex,
      [ch, result, splitter, plan = child_spec(command),
       options = std::move(options)]() mutable -> boost::asio::awaitable<void> {
        *result = co_await base::async_run_child(std::move(plan), std::move(options));
        boost::system::error_code ignored;
        if (auto rest = splitter->take_rest())
          co_await ch->async_send(boost::system::error_code{}, std::move(*rest),
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        // An explicit end marker: values still buffered in a closed channel may be dropped.
        co_await ch->async_send(boost::asio::error::eof, std::string(),
                                boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      },
      boost::asio::detached);
  for (;;) {
    auto [ec, line] = co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    co_await on_line(std::move(line));
  }
  co_return *result;
}

llm::CompletionResponse cli_text_response(std::string text, types::TokenUsage usage) {
  llm::CompletionResponse resp;
  resp.content.push_back(types::ContentBlock::Text{std::move(text), std::nullopt});
  resp.stop_reason = types::StopReason::EndTurn;
  resp.usage = usage;
  resp.vitals = audit::heuristic_vitals_from_content(resp.content, resp.tool_calls.size());
  return resp;
}

std::expected<llm::CompletionResponse, llm::LlmError> cli_json_response(const std::string& out) {
  std::string decoded = base::utf8::sanitize(out);
  // Output that is not a JSON record is the answer's text; a record nested past the bound fails.
  if (auto deep = check_json_depth(decoded, "output")) return std::unexpected(std::move(*deep));
  types::TokenUsage usage;
  std::string text;
  if (auto parsed = read_cli_json_output(decoded)) {
    text = parsed->result ? *parsed->result : parsed->content ? *parsed->content : parsed->text.value_or("");
    usage.input_tokens = parsed->input_tokens;
    usage.output_tokens = parsed->output_tokens;
  } else {
    text = std::string(base::utf8::trim(decoded));
  }
  return cli_text_response(std::move(text), usage);
}

std::string cli_failure_detail(const ChildResult& r) {
  std::string err = decode_trimmed(r.err.bytes);
  return err.empty() ? decode_trimmed(r.out.bytes) : err;
}

bool cli_reports_auth_failure(std::string_view detail) {
  return detail.contains("not authenticated") || detail.contains("auth") || detail.contains("login") ||
         detail.contains("credentials");
}

std::string cli_not_found(std::string_view product, const std::string& error, std::string_view install) {
  return std::string(product) + " CLI not found or failed to start (" + error + "). Install: " + std::string(install);
}

std::string cli_timed_out(std::string_view what, std::chrono::milliseconds timeout) {
  return std::string(what) + " timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s — process killed";
}

boost::asio::awaitable<CliStreamRun> run_cli_stream(ChildCommand command, llm::StreamSender& tx, std::string_view tool,
                                                    bool message_events) {
  CliStreamRun run;
  auto on_line = [&](std::string line) -> boost::asio::awaitable<void> {
    if (run.error || base::utf8::trim(line).empty()) co_return;
    // A line nested past the bound fails the call; the child is still drained to its end.
    if (auto deep = check_json_depth(line, "output line")) {
      run.error = std::move(*deep);
      co_return;
    }
    auto ev = read_cli_stream_event(line);
    if (!ev) {
      log()->warn("Non-JSON line from {} CLI line={} error={}", tool, line, ev.error());
      run.text += line;
      co_await emit(tx, text_delta(line));
      co_return;
    }
    const auto& t = ev->type;
    if (message_events && (t == "text" || t == "content" || t == "assistant" || t == "content_block_delta")) {
      std::string piece;
      if (ev->content && !ev->content->empty()) {
        piece = *ev->content;
      } else if (ev->message_blocks) {
        for (const auto& [bt, text] : *ev->message_blocks)
          if (bt == "text") piece += text;
      }
      if (!piece.empty()) {
        run.text += piece;
        co_await emit(tx, text_delta(piece));
      }
    } else if (t == "done" || t == "result" || t == "complete") {
      if (ev->result && run.text.empty()) {
        run.text = *ev->result;
        co_await emit(tx, text_delta(*ev->result));
      }
      if (ev->usage) run.usage = types::TokenUsage{ev->usage->first, ev->usage->second, 0, 0};
    } else if (ev->content) {
      run.text += *ev->content;
      co_await emit(tx, text_delta(*ev->content));
    }
  };
  run.child = co_await run_child_streaming(std::move(command), on_line);
  co_return run;
}

llm::LlmError cli_stream_exit_error(std::string_view product, int code, const std::string& stderr_text) {
  return api_error(static_cast<std::uint16_t>(code),
                   std::string(product) + " CLI streaming exited with code " + std::to_string(code) + ": " +
                       (stderr_text.empty() ? std::string("no stderr") : stderr_text));
}

}  // namespace kestovan::runtime::drivers::detail
