#include "kestovan/runtime/context/compactor.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/context/context_overflow.hpp"
#include "kestovan/runtime/context/session_repair.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::context {

namespace {

using types::ContentBlock;
using types::Message;
using types::Role;

std::uint64_t tool_chars(const std::vector<types::ToolDefinition>* tools) {
  return tools ? tool_definition_chars(*tools) : 0;
}

// Each message's text size plus 16 for its framing.
std::uint64_t message_chars(std::span<const Message> messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) n += m.content.text_length() + 16;
  return n;
}

std::string_view role_label(Role r) {
  switch (r) {
    case Role::System:
      return "System";
    case Role::User:
      return "User";
    case Role::Assistant:
      return "Assistant";
  }
  return "User";
}

std::string head(std::string_view s, std::size_t max) { return std::string(base::utf8::truncate(s, max)); }

llm::CompletionRequest summary_request(const std::string& model, std::string prompt, std::string system,
                                       const CompactionConfig& config) {
  llm::CompletionRequest req;
  req.model = model;
  Message m = Message::user("");
  m.content = types::MessageContent(types::MessageContent::Blocks{ContentBlock::Text{std::move(prompt), std::nullopt}});
  req.messages.push_back(std::move(m));
  req.system = std::move(system);
  req.max_tokens = config.summary_max_tokens;
  req.temperature = 0.3f;
  return req;
}

std::size_t chunk_size_for(std::span<const Message> messages, const CompactionConfig& c, double* ratio_out) {
  std::size_t n = messages.size();
  double r = c.chunk_ratio_base;
  if (n > 0) {
    double total = 0;
    for (const auto& m : messages) total += static_cast<double>(m.content.text_length());
    double avg = total / static_cast<double>(n);
    if (avg > 1000)
      r = c.chunk_ratio_floor;
    else if (avg > 500)
      r = (c.chunk_ratio_base + c.chunk_ratio_floor) / 2;
    else
      r = c.chunk_ratio_base;
    r = std::clamp(r, c.chunk_ratio_floor, c.chunk_ratio_base);
  }
  if (ratio_out) *ratio_out = r;
  return std::max<std::size_t>(5, static_cast<std::size_t>(std::ceil(r * static_cast<double>(n))));
}

std::string join_plain(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "\n\n";
    out += entries[i];
  }
  return out;
}

}  // namespace

std::string_view to_string(ContextPressure p) {
  switch (p) {
    case ContextPressure::Low:
      return "Low";
    case ContextPressure::Medium:
      return "Medium";
    case ContextPressure::High:
      return "High";
    case ContextPressure::Critical:
      return "Critical";
  }
  return "Low";
}

std::uint64_t tool_definition_chars(std::span<const types::ToolDefinition> tools) {
  std::uint64_t n = 0;
  for (const auto& t : tools) n += t.name.size() + t.description.size() + base::compact_json_size(t.input_schema);
  return n;
}

std::uint64_t estimate_token_count(std::span<const Message> messages, std::uint64_t fixed_chars) {
  return (fixed_chars + message_chars(messages)) / 4;
}

std::uint64_t estimate_token_count(std::span<const Message> messages, const std::optional<std::string>& system_prompt,
                                   const std::vector<types::ToolDefinition>* tools) {
  std::uint64_t chars = system_prompt ? system_prompt->size() : 0;
  return (chars + message_chars(messages) + tool_chars(tools)) / 4;
}

ContextReport generate_context_report(std::span<const Message> messages,
                                      const std::optional<std::string>& system_prompt,
                                      const std::vector<types::ToolDefinition>* tools, std::uint64_t context_window) {
  ContextReport r;
  r.message_tokens = message_chars(messages) / 4;
  r.system_prompt_tokens = system_prompt ? system_prompt->size() / 4 : 0;
  r.tool_tokens = tool_chars(tools) / 4;
  r.estimated_tokens = r.system_prompt_tokens + r.message_tokens + r.tool_tokens;
  r.context_window = context_window == 0 ? 1 : context_window;
  r.message_count = messages.size();
  double p = static_cast<double>(r.estimated_tokens) / static_cast<double>(r.context_window) * 100.0;
  p = std::min(p, 100.0);
  if (p > 85) {
    r.pressure = ContextPressure::Critical;
    r.recommendation = "Context is nearly full! Use /compact or /new immediately.";
  } else if (p > 70) {
    r.pressure = ContextPressure::High;
    r.recommendation = "Context is getting full. Use /compact to summarize older messages.";
  } else if (p > 50) {
    r.pressure = ContextPressure::Medium;
    r.recommendation = "Consider using /compact if the conversation grows longer.";
  } else {
    r.pressure = ContextPressure::Low;
    r.recommendation = "Context usage is healthy.";
  }
  r.usage_percent = std::round(p * 10) / 10;
  return r;
}

std::string format_context_report(const ContextReport& r) {
  auto filled = static_cast<long>(std::round(r.usage_percent / 100.0 * 20));
  filled = std::clamp(filled, 0L, 20L);
  std::string bar;
  for (long i = 0; i < filled; ++i) bar += "\xE2\x96\x88";
  for (long i = filled; i < 20; ++i) bar += "\xE2\x96\x91";
  return fmt::format(
      "**Context Usage:** {} {:.1f}% ({} / {} tokens)\n\n**Breakdown:**\n- System prompt: ~{} tokens\n- Messages "
      "({}): ~{} tokens\n- Tool definitions: ~{} tokens\n\n**Pressure:** {}\n**Recommendation:** {}",
      bar, r.usage_percent, r.estimated_tokens, r.context_window, r.system_prompt_tokens, r.message_count,
      r.message_tokens, r.tool_tokens, to_string(r.pressure), r.recommendation);
}

std::string build_conversation_text(std::span<const Message> messages, const CompactionConfig& config) {
  const std::size_t b = config.char_budget;
  std::string out;
  for (const auto& m : messages) {
    std::string_view label = role_label(m.role);
    std::uint64_t l = m.content.text_length();
    auto text_entry = [&](std::string_view t) {
      if (t.empty()) return;
      out += label;
      out += ": ";
      if (l > b / 2 && t.size() > b / 4) {
        out += head(t, b / 4);
        out += "...[truncated from " + std::to_string(t.size()) + " chars]";
      } else {
        out += t;
      }
      out += "\n\n";
    };
    if (const auto* t = m.content.text()) {
      text_entry(*t);
      continue;
    }
    for (const auto& block : *m.content.blocks()) {
      if (const auto* tb = block.get_if<ContentBlock::Text>()) {
        text_entry(tb->text);
      } else if (const auto* img = block.get_if<ContentBlock::Image>()) {
        out += "[Image: " + img->media_type + "]\n\n";
      } else if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
        std::string input = base::compact_json(use->input);
        if (input.size() > 200) input = head(input, 200) + "...";
        out += "[Used tool '" + use->name + "' with params: " + input + "]\n\n";
      } else if (const auto* res = block.get_if<ContentBlock::ToolResult>()) {
        std::string content = strip_tool_result_details(res->content);
        if (content.size() > 2000) content = head(content, 2000) + "...";
        out += std::string("[Tool result (") + (res->is_error ? "ERROR" : "OK") + "): " + content + "]\n\n";
      }
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> summarize_messages(llm::LlmDriverPtr driver,
                                                                                   std::string model,
                                                                                   std::vector<Message> messages,
                                                                                   CompactionConfig config) {
  std::string text = build_conversation_text(messages, config);
  auto limit = static_cast<std::size_t>(static_cast<double>(config.char_budget) / config.char_budget_margin);
  if (text.size() > limit) text = std::string(base::utf8::truncate_start(text, limit));
  std::string prompt =
      "Summarize the following conversation preserving key facts, decisions, user preferences, and important "
      "context. Be concise but thorough. Output only the summary, no preamble.\n\n---\n" +
      text + "---";
  llm::CompletionRequest req = summary_request(
      model, std::move(prompt),
      "You are a conversation summarizer. Produce a concise summary that captures all key facts, decisions, and "
      "context from the conversation.",
      config);
  std::string last_error;
  for (std::uint32_t attempt = 0; attempt < config.summary_attempts; ++attempt) {
    auto r = co_await driver->complete(req);
    if (r) {
      std::string answer = r->text();
      if (!answer.empty()) co_return answer;
      last_error = "LLM returned empty summary";
      log()->warn("Empty summary from LLM, retrying attempt={}", attempt);
    } else {
      last_error = "LLM summarization failed: " + r.error().to_string();
      if (attempt + 1 < config.summary_attempts)
        log()->warn("Summarization attempt failed, retrying attempt={} error={}", attempt, r.error().to_string());
    }
  }
  co_return std::unexpected(last_error);
}

boost::asio::awaitable<std::expected<std::string, std::string>> summarize_in_chunks(llm::LlmDriverPtr driver,
                                                                                    std::string model,
                                                                                    std::vector<Message> messages,
                                                                                    CompactionConfig config) {
  double ratio = 0;
  std::size_t size = chunk_size_for(messages, config, &ratio);
  log()->info("Starting chunked summarization total={} chunk_size={} chunk_ratio={}", messages.size(), size, ratio);
  std::vector<std::string> entries;
  std::string last_error;
  bool any_ok = false;
  for (std::size_t start = 0, index = 0; start < messages.size(); start += size, ++index) {
    std::size_t end = std::min(messages.size(), start + size);
    std::vector<Message> chunk(messages.begin() + static_cast<std::ptrdiff_t>(start),
                               messages.begin() + static_cast<std::ptrdiff_t>(end));
    auto r = co_await summarize_messages(driver, model, std::move(chunk), config);
    if (r) {
      log()->info("Chunk summarized chunk={} summary_len={}", index, r->size());
      entries.push_back(std::move(*r));
      any_ok = true;
    } else {
      entries.push_back(fmt::format("[Chunk {}: {} messages, summarization unavailable]", index + 1, end - start));
      last_error = r.error();
      log()->warn("Chunk summarization failed, skipping chunk={} error={}", index, r.error());
    }
  }
  if (!any_ok)
    co_return std::unexpected(fmt::format("All {} chunks failed to summarize: {}", entries.size(), last_error));
  if (entries.size() == 1) co_return entries[0];

  std::string parts;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) parts += "\n\n";
    parts += fmt::format("--- Part {} ---\n{}", i + 1, entries[i]);
  }
  std::string prompt = fmt::format(
      "Merge these {} conversation summaries into one concise, coherent summary. Preserve all key facts, decisions, "
      "and context. Output only the merged summary.\n\n{}",
      entries.size(), parts);
  auto merged = co_await driver->complete(summary_request(
      model, std::move(prompt),
      "You are a conversation summarizer. Merge the provided partial summaries into a single cohesive summary.",
      config));
  if (merged) {
    std::string text = merged->text();
    if (!text.empty()) co_return text;
    co_return join_plain(entries);
  }
  log()->warn("Merge summarization failed, concatenating chunks error={}", merged.error().to_string());
  co_return join_plain(entries);
}

boost::asio::awaitable<CompactionResult> compact_session(llm::LlmDriverPtr driver, std::string model,
                                                         const memory::Session& session, CompactionConfig config) {
  const auto& msgs = session.messages;
  std::size_t total = msgs.size();
  CompactionResult result;
  if (total <= config.keep_recent) {
    result.kept_messages = msgs;
    co_return result;
  }
  const std::size_t split = safe_drain_boundary(msgs, total - config.keep_recent);
  log()->info("Compacting session messages total={} compacting={} keeping={}", total, split, total - split);
  result.kept_messages.assign(msgs.begin() + static_cast<std::ptrdiff_t>(split), msgs.end());
  result.compacted_count = split;
  std::vector<Message> old(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(split));

  auto single = co_await summarize_messages(driver, model, old, config);
  if (single) {
    log()->info("Session compaction complete (single-pass) summary_len={} compacted={}", single->size(), split);
    result.summary = std::move(*single);
    result.chunks_used = 1;
    co_return result;
  }
  log()->warn("Full summarization failed, trying chunked approach error={}", single.error());

  auto chunked = co_await summarize_in_chunks(driver, model, old, config);
  if (chunked) {
    std::size_t size = chunk_size_for(old, config, nullptr);
    auto chunks = static_cast<std::uint32_t>(std::ceil(static_cast<double>(split) / static_cast<double>(size)));
    log()->info("Session compaction complete (chunked) summary_len={} compacted={} chunks={}", chunked->size(), split,
                chunks);
    result.summary = std::move(*chunked);
    result.chunks_used = std::max<std::uint32_t>(chunks, 1);
    co_return result;
  }
  log()->warn("Chunked summarization failed, using minimal fallback error={}", chunked.error());
  result.summary = fmt::format(
      "[Session compacted: {} messages removed. Recent {} messages preserved. Summarization was unavailable.]", split,
      result.kept_messages.size());
  result.used_fallback = true;
  log()->warn("Using fallback compaction (no LLM summary) compacted={}", split);
  co_return result;
}

}  // namespace kestovan::runtime::context
