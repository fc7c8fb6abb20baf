#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <system_error>

#include "common.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/memory/session.hpp"

namespace kestovan::memory {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `bytes` at `offset`, resuming after short writes.
bool write_all_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> SessionStore::write_jsonl_mirror(const Session& session,
                                                                  const std::filesystem::path& dir) {
  const auto path = dir / (session.id.to_string() + ".jsonl");
  // The folder is made only when the file cannot be opened, with the errors that order gave.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
  }
  // The whole file goes out in one write, not one per message.
  std::string out;
  // Each line is {"timestamp","role","content"[,"tool_use"]} in that order, written as the text
  // of an ordered object would be, without building one per message.
  std::string stamp_key = "{\"timestamp\":";
  base::append_json_string(stamp_key, detail::now_text());
  stamp_key += ",\"role\":";
  // Views into the message, or into `made` (whose strings stay put) for the texts made here;
  // kept across the messages so that each line reuses their storage.
  std::vector<std::string_view> parts;
  std::deque<std::string> made;
  std::string content;
  for (const auto& m : session.messages) {
    parts.clear();
    made.clear();
    nlohmann::json tools;  // an array once a tool block is pushed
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
    out += stamp_key;
    base::append_json_string(out, base::enum_to_string(m.role));
    out += ",\"content\":";
    if (parts.size() == 1) {
      base::append_json_string(out, parts.front());
    } else {
      content.clear();
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) content += '\n';
        content += parts[i];
      }
      base::append_json_string(out, content);
    }
    if (!tools.is_null()) {
      // Its objects keep their sorted keys, as they did inside the ordered line.
      out += ",\"tool_use\":";
      out += base::compact_json(tools);
    }
    out += "}\n";
  }
  // A file no longer than the new text is overwritten in place: each save rewrites the same
  // lines with a new timestamp and adds the turn's, so cutting the file to nothing first (which
  // frees its blocks, and makes ext4 start a flush on close) buys nothing. A longer one is cut
  // first, so the file never holds a tail of old lines.
  struct stat st{};
  if (::fstat(fd, &st) != 0 ||
      (static_cast<std::uintmax_t>(st.st_size) > out.size() && ::ftruncate(fd, 0) != 0) ||
      !write_all_at(fd, out, 0)) {
    std::string err = errno_text(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace kestovan::memory
