#include <cstdio>
#include <deque>
#include <system_error>

#include "common.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/memory/session.hpp"

namespace kestovan::memory {

std::expected<void, std::string> SessionStore::write_jsonl_mirror(const Session& session,
                                                                  const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const auto path = dir / (session.id.to_string() + ".jsonl");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // The whole file goes out in one write, not one per message.
  std::string out;
  const std::string now = detail::now_text();
  for (const auto& m : session.messages) {
    // Views into the message, or into `made` (whose strings stay put) for the texts made here.
    std::vector<std::string_view> parts;
    std::deque<std::string> made;
    nlohmann::json tools = nlohmann::json::array();
    if (const auto* text = m.content.text()) {
      parts.push_back(*text);
    } else if (const auto* blocks = m.content.blocks()) {
      for (const auto& b : *blocks) {
        if (const auto* t = b.get_if<types::ContentBlock::Text>()) {
          parts.push_back(t->text);
        } else if (const auto* img = b.get_if<types::ContentBlock::Image>()) {
          parts.push_back(made.emplace_back("[image: " + img->media_type + "]"));
        } else if (const auto* use = b.get_if<types::ContentBlock::ToolUse>()) {
          tools.push_back({{"type", "tool_use"}, {"id", use->id}, {"name", use->name}, {"input", use->input}});
        } else if (const auto* res = b.get_if<types::ContentBlock::ToolResult>()) {
          tools.push_back({{"type", "tool_result"},
                           {"tool_use_id", res->tool_use_id},
                           {"content", res->content},
                           {"is_error", res->is_error}});
        } else if (const auto* th = b.get_if<types::ContentBlock::Thinking>()) {
          parts.push_back(
              made.emplace_back("[thinking: " + std::string(base::utf8::truncate(th->thinking, 200)) + "]"));
        }
      }
    }
    std::string content;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) content += '\n';
      content += parts[i];
    }
    nlohmann::ordered_json line;
    line["timestamp"] = now;
    line["role"] = base::enum_to_string(m.role);
    line["content"] = std::move(content);
    if (!tools.empty()) line["tool_use"] = std::move(tools);
    out += base::compact_json(line);
    out += '\n';
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) {
    std::string err = std::error_code(errno, std::generic_category()).message();
    std::fclose(f);
    return std::unexpected(err);
  }
  if (std::fclose(f) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace kestovan::memory
