// Outbound chat channels: text, images and files by URL, and files from the agent's own
// workspace, through the adapters the kernel has registered. The kernel finds the adapter and
// words the confirmation; these tools settle the channel, the recipient and the kind of send.
// Recipients and message texts stay out of log lines above debug.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/service_tools.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"
#include "tools/service_tool_support.hpp"

namespace kestovan::runtime::tools {

namespace fs = std::filesystem;

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace service_detail;

std::optional<std::string> channel_name(const json& input) {
  auto raw = svc_text(input, "channel");
  if (!raw) return std::nullopt;
  return base::utf8::to_lower(base::utf8::trim(*raw));
}

std::optional<std::string> given_recipient(const json& input) {
  auto raw = svc_text(input, "recipient");
  if (!raw) return std::nullopt;
  std::string trimmed(base::utf8::trim(*raw));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

struct WorkspaceFile {
  fs::path path;
  std::vector<std::uint8_t> bytes;
};

// Reads a file confined to the workspace: links that lead out of it are refused at the open, and
// a file over the limit is refused before any byte is read.
std::expected<WorkspaceFile, std::string> read_workspace_file(const std::string& path, const fs::path& root) {
  auto confined = confine_sandbox_path(path, root);
  if (!confined) return std::unexpected(std::move(confined.error()));
  const fs::path full = confined->full();
  const auto failed = [&](const std::error_code& ec) {
    return std::unexpected(fmt::format("Failed to read file '{}': {}", full.string(), ec.message()));
  };
  auto fd = open_confined(*confined, O_RDONLY | O_CLOEXEC);
  if (!fd) return failed(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failed(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return failed(std::make_error_code(std::errc::is_a_directory));
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > kChannelFileLimitBytes)
    return std::unexpected(fmt::format("File '{}' is too large to send ({} bytes, max {} bytes)", full.string(), size,
                                       kChannelFileLimitBytes));
  WorkspaceFile out{full, std::vector<std::uint8_t>(static_cast<std::size_t>(size))};
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    const auto n = ::read(fd->get(), out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::error_code(errno, std::generic_category()));
    if (n == 0) break;  // the file shrank while it was read
    done += static_cast<std::size_t>(n);
  }
  out.bytes.resize(done);
  return out;
}

std::string file_name_for(const fs::path& path) {
  const fs::path last = path.filename();
  const std::string name = last.string();
  if (name.empty() || name == "." || name == ".." || !base::utf8::is_valid(name)) return "file";
  return name;
}

awaitable<std::expected<std::string, std::string>> settle_recipient(const json& input, KernelHandle& kernel,
                                                                    const std::string& channel,
                                                                    std::string_view missing_text) {
  if (auto given = given_recipient(input)) co_return std::move(*given);
  auto fallback = co_await kernel.get_channel_default_recipient(channel);
  if (!fallback) co_return std::unexpected(fmt::format(fmt::runtime(missing_text), channel));
  co_return std::move(*fallback);
}

}  // namespace

std::string mime_type_for_path(const fs::path& path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"gzip", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  constexpr std::string_view kDefault = "application/octet-stream";
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::string(kDefault);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string(kDefault);
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::utf8::is_valid(ext)) return std::string(kDefault);
  const std::string lowered = base::utf8::to_lower(ext);
  for (const auto& [e, type] : kTypes)
    if (e == lowered) return std::string(type);
  return std::string(kDefault);
}

awaitable<ToolOutcome> tool_channel_send(json input, KernelHandle* kernel, std::optional<fs::path> workspace_root) {
  if (!kernel) co_return svc_no_kernel();
  auto channel = channel_name(input);
  if (!channel) co_return std::unexpected(svc_missing("channel"));
  auto recipient = co_await settle_recipient(
      input, *kernel, *channel,
      "Missing 'recipient' parameter. Set default_chat_id in [channels.{}] config or pass recipient explicitly.");
  if (!recipient) co_return std::unexpected(std::move(recipient.error()));
  auto thread = svc_non_empty_text(input, "thread_id");
  auto caption = svc_non_empty_text(input, "message");

  if (auto image = svc_non_empty_text(input, "image_url")) {
    auto sent = co_await kernel->send_channel_media(*channel, *recipient, "image", std::move(*image),
                                                    std::move(caption), std::nullopt, std::move(thread));
    co_return sent;
  }
  if (auto file_url = svc_non_empty_text(input, "file_url")) {
    auto sent = co_await kernel->send_channel_media(*channel, *recipient, "file", std::move(*file_url),
                                                    std::move(caption), svc_text(input, "filename"), std::move(thread));
    co_return sent;
  }
  if (auto file_path = svc_non_empty_text(input, "file_path")) {
    // A workspace file leaves the machine: only the calling agent's own workspace may serve it.
    if (!workspace_root)
      co_return std::unexpected(std::string("file_path needs the agent's workspace, and this agent has none"));
    auto read_file = [p = std::move(*file_path), root = *workspace_root] { return read_workspace_file(p, root); };
    auto read = co_await base::run_blocking(std::move(read_file));
    if (!read) co_return std::unexpected(fmt::format("Internal error: {}", read.error().message));
    if (!*read) co_return std::unexpected(std::move(read->error()));
    WorkspaceFile file = std::move(**read);
    std::string name = svc_non_empty_text(input, "filename").value_or(file_name_for(file.path));
    std::string mime = mime_type_for_path(file.path);
    auto sent = co_await kernel->send_channel_file_data(*channel, *recipient, std::move(file.bytes), std::move(name),
                                                        std::move(mime), std::move(thread));
    co_return sent;
  }
  auto message = svc_text(input, "message");
  if (!message) co_return std::unexpected(std::string("Missing 'message' parameter (required for text messages)"));
  if (message->empty()) co_return std::unexpected(std::string("Message cannot be empty"));
  std::string body = std::move(*message);
  if (*channel == "email") {
    if (recipient->find('@') == std::string::npos || recipient->find('.') == std::string::npos)
      co_return std::unexpected(fmt::format("Invalid email address: '{}'", *recipient));
    if (auto subject = svc_non_empty_text(input, "subject")) body = fmt::format("Subject: {}\n\n{}", *subject, body);
  }
  auto sent = co_await kernel->send_channel_message(*channel, *recipient, std::move(body), std::move(thread));
  co_return sent;
}

awaitable<ToolOutcome> tool_channel_stream(json input, KernelHandle* kernel) {
  if (!kernel) co_return svc_no_kernel();
  auto channel = channel_name(input);
  if (!channel) co_return std::unexpected(svc_missing("channel"));
  auto message = svc_text(input, "message");
  if (!message) co_return std::unexpected(svc_missing("message"));
  auto thread = svc_non_empty_text(input, "thread_id");
  auto recipient = co_await settle_recipient(input, *kernel, *channel,
                                             "Missing 'recipient' and no default_chat_id configured for channel '{}'.");
  if (!recipient) co_return std::unexpected(std::move(recipient.error()));
  auto sent = co_await kernel->send_channel_message(*channel, *recipient, std::move(*message), std::move(thread));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto out = svc_compact_json(json{{"channel", *channel}, {"recipient", *recipient}, {"sent", true}});
  if (!out) co_return std::unexpected(fmt::format("Serialize error: {}", out.error()));
  co_return std::move(*out);
}

std::string tool_channels_list(KernelHandle* kernel) {
  if (!kernel) return std::string(kNoKernelText);
  return kernel->list_channels_summary();
}

namespace {

awaitable<ToolOutcome> route_channel_send(const json& input, const DispatchContext& c) {
  auto out = co_await tool_channel_send(input, c.kernel, c.workspace_root);
  co_return out;
}
awaitable<ToolOutcome> route_channels_list(const json&, const DispatchContext& c) {
  co_return tool_channels_list(c.kernel);
}

}  // namespace

void register_channel_tools(ToolRoutingTable& table) {
  table.add("channel_send", &route_channel_send);
  table.add("channel_stream", &route_with_kernel<&tool_channel_stream>);
  table.add("channels_list", &route_channels_list);
}

}  // namespace kestovan::runtime::tools
