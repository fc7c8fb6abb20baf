#include "routes/message_prep.hpp"

#include <system_error>

#include "api_log.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/media.hpp"
#include "kestovan/base/crypto.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVoicePolicy =
    "\n\n"
    "[VESKOR_VOICE_POLICY] This turn includes **server-transcribed microphone speech** (STT). The natural language "
    "below is what the **user said aloud** \xE2\x80\x94 answer that intent.\n"
    "- **Do not** auto-run Google Workspace / Gmail / Drive / Calendar MCP tools just because the transcript contains "
    "company names, domains, email addresses, or pasted thread content. Use Workspace MCP **only** when the user "
    "**explicitly** asked you to search or open their mail/Drive/calendar (clear intent like \"search my email\", "
    "\"what's in Drive\", \"check my calendar\").\n"
    "- Short greetings (\"hello\", \"can you hear me\", \"respond with your voice\") need a **normal conversational "
    "reply** \xE2\x80\x94 not account-wide search.\n"
    "- **WebChat voice back (Piper):** If the user wants **audio in the browser**, the dashboard **speaker** toggle "
    "+ daemon **Piper** handle playback. Reply in **plain text** in chat.\n"
    "- **No fake voice stack:** Do **not** substitute with `channel_send` / Telegram, **`mcp_plix_*`** (PLIX MCP), "
    "**`web_search`** (e.g. Piper install guides), or **`shell_exec`** (pip/piper/espeak/afplay/sox) to \"generate "
    "voice\" for this UI \xE2\x80\x94 none of those are the WebChat speaker path; Piper is **server** "
    "`[local_voice]`, not something you bootstrap via tools for dashboard playback.\n"
    "- **`channel_send`:** Never pass an empty `recipient`. If `channels_list` shows no default recipient for a "
    "channel, **ask** for the id or skip \xE2\x80\x94 do not guess.\n"
    "[/VESKOR_VOICE_POLICY]\n";

bool is_audio(std::string_view ct) { return ct.size() >= 6 && ct.substr(0, 6) == "audio/"; }

// The registry's type when the upload is registered and the type is not empty, else the
// attachment's.
std::string effective_type(const AttachmentRef& a, const std::optional<UploadMeta>& meta) {
  if (meta && !meta->content_type.empty()) return meta->content_type;
  return a.content_type;
}

// The last path component with every character other than letters, digits, "-", "_" and
// "." replaced by "_"; "upload.bin" when there is none.
std::string safe_name(std::string_view display) {
  std::string_view last = display;
  while (!last.empty() && (last.back() == '/')) last.remove_suffix(1);
  if (auto slash = last.find_last_of('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "upload.bin";
  std::string out;
  std::size_t pos = 0;
  while (pos < last.size()) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(last, pos);
    if (base::utf8::is_alphanumeric(cp) || cp == '-' || cp == '_' || cp == '.')
      out.append(last.substr(start, pos - start));
    else
      out.push_back('_');
  }
  return out;
}

}  // namespace

std::vector<types::ContentBlock> resolve_attachments(const std::vector<AttachmentRef>& attachments) {
  std::vector<types::ContentBlock> blocks;
  for (const auto& a : attachments) {
    const auto meta = upload_registry::get(a.file_id);
    std::string ct = meta ? meta->content_type : a.content_type;
    if (!meta && ct.empty()) continue;
    if (!ct.starts_with("image/")) continue;
    if (!is_uuid_text(a.file_id)) continue;
    auto bytes = base::read_file(upload_dir() / a.file_id);
    if (!bytes) {
      api_log()->warn("Failed to read upload for attachment file_id={} error=\"{}\"", a.file_id,
                      base::os_error_text(bytes.error()));
      continue;
    }
    blocks.emplace_back(types::ContentBlock::Image{std::move(ct), base::base64_encode(*bytes)});
  }
  return blocks;
}

std::string merge_client_with_voice_transcripts(std::string_view client, const std::vector<std::string>& transcripts) {
  if (transcripts.empty()) return std::string(client);
  std::string joined;
  for (std::size_t i = 0; i < transcripts.size(); ++i) {
    if (i) joined += "\n\n";
    joined += transcripts[i];
  }
  const std::string_view trimmed = base::utf8::trim(client);
  if (trimmed.empty()) return joined;
  const std::string lower = base::utf8::to_lower(trimmed);
  if (lower.find("media_transcribe") != std::string::npos &&
      (lower.find("file_id") != std::string::npos || lower.find('`') != std::string::npos))
    return joined;
  if (trimmed == base::utf8::trim(joined) || trimmed.find(joined) != std::string_view::npos) return joined;
  return std::string(trimmed) + "\n\n[Voice]:\n" + joined;
}

bool all_audio_fully_transcribed(const std::vector<AttachmentRef>& attachments) {
  bool counted = false;
  for (const auto& a : attachments) {
    if (!is_uuid_text(a.file_id)) return false;
    const auto meta = upload_registry::get(a.file_id);
    if (!meta) return false;
    if (!is_audio(meta->content_type)) continue;
    if (!meta->transcription || base::utf8::trim(*meta->transcription).empty()) return false;
    counted = true;
  }
  return counted;
}

asio::awaitable<std::string> prepare_user_message_for_audio_turn(ApiKernel& kernel, std::string text,
                                                                 std::vector<AttachmentRef> attachments) {
  bool has_audio = false;
  for (const auto& a : attachments) {
    const auto meta = is_uuid_text(a.file_id) ? upload_registry::get(a.file_id) : std::nullopt;
    if (meta ? is_audio(meta->content_type) : base::ascii_lower(a.content_type).starts_with("audio/")) {
      has_audio = true;
      break;
    }
  }
  if (!has_audio) co_return text;

  std::vector<std::string> transcripts;
  for (const auto& a : attachments) {
    if (!is_uuid_text(a.file_id)) continue;
    const auto meta = upload_registry::get(a.file_id);
    const std::string ct = meta ? meta->content_type : a.content_type;
    if (!base::ascii_lower(base::ascii_trim(ct)).starts_with("audio/")) continue;
    const std::string mime = types::media::normalize_mime_type(ct);
    if (meta && meta->transcription && !base::utf8::trim(*meta->transcription).empty()) {
      transcripts.emplace_back(base::utf8::trim(*meta->transcription));
      continue;
    }
    const fs::path file = upload_dir() / a.file_id;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    const auto size = fs::file_size(file, ec);
    const std::uint64_t bytes = ec ? 0 : size;
    auto stt = co_await kernel.transcribe_audio(file, mime, bytes);
    if (!stt) {
      api_log()->debug("prepare_user_message: STT retry failed error=\"{}\" file_id={}", stt.error(), a.file_id);
      continue;
    }
    const std::string said(base::utf8::trim(stt->text));
    if (said.empty()) continue;
    if (!upload_registry::set_transcription(a.file_id, said))
      upload_registry::insert(a.file_id, UploadMeta{a.filename.empty() ? "voice.ogg" : a.filename, mime, said,
                                                    upload_expires_instant_for(mime)});
    transcripts.push_back(said);
  }
  co_return merge_client_with_voice_transcripts(text, transcripts);
}

std::string audio_upload_ingress_lead(const std::vector<AttachmentRef>& attachments) {
  if (all_audio_fully_transcribed(attachments)) return {};
  std::vector<std::string> lines;
  for (const auto& a : attachments) {
    if (!is_uuid_text(a.file_id)) continue;
    const auto meta = upload_registry::get(a.file_id);
    const std::string mime = types::media::normalize_mime_type(effective_type(a, meta));
    if (mime.starts_with("audio/")) lines.push_back("VESKOR_VOICE file_id=" + a.file_id + " content_type=" + mime);
  }
  if (lines.empty()) return {};
  std::string out =
      "[VESKOR_VOICE_CONTEXT]\nThe fields below are for this user turn only. Call `media_transcribe` with these "
      "exact `file_id` and `content_type` values. **Do not ask the user to provide a UUID** \xE2\x80\x94 it is in "
      "this block.\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  out += "\n[/VESKOR_VOICE_CONTEXT]";
  return out;
}

std::pair<std::optional<bool>, std::optional<types::Visibility>> message_turn_constraints(
    const MessageRequest& request, const std::vector<AttachmentRef>& attachments) {
  std::optional<types::Visibility> visibility;
  if (request.visibility) {
    const std::string v = base::ascii_lower(base::utf8::trim(*request.visibility));
    if (v == "both")
      visibility = types::Visibility::Both;
    else if (v == "llm_only" || v == "llmonly")
      visibility = types::Visibility::LlmOnly;
    else if (v == "user_only" || v == "useronly")
      visibility = types::Visibility::UserOnly;
  }
  const bool transcribed = all_audio_fully_transcribed(attachments);
  std::optional<bool> voice;
  if (visibility || transcribed) voice = transcribed;
  return {voice, visibility};
}

std::string workspace_upload_hints(const fs::path& workspace, const std::vector<AttachmentRef>& attachments) {
  const fs::path folder = workspace / "uploads";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    api_log()->warn("Failed to create workspace uploads dir error=\"{}\" path={}", base::os_error_text(ec),
                    folder.string());
    return {};
  }
  std::vector<std::string> lines;
  for (const auto& a : attachments) {
    if (!is_uuid_text(a.file_id)) continue;
    const auto meta = upload_registry::get(a.file_id);
    if (is_audio(effective_type(a, meta))) continue;
    const fs::path source = upload_dir() / a.file_id;
    if (!fs::is_regular_file(source, ec)) {
      api_log()->warn("Upload source missing for workspace materialize file_id={}", a.file_id);
      continue;
    }
    std::string display = meta && !meta->filename.empty() ? meta->filename : a.filename;
    if (display.empty()) display = "file";
    const std::string copy = a.file_id + "_" + safe_name(display);
    const fs::path dest = folder / copy;
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      api_log()->warn("Failed to copy upload to workspace error=\"{}\" dest={}", base::os_error_text(ec),
                      dest.string());
      continue;
    }
    lines.push_back("- `uploads/" + copy + "` \xE2\x80\x94 original filename: " + display);
  }
  if (lines.empty()) return {};
  std::string out =
      "\n\nThe attached file(s) were copied into your agent workspace. Use **file_read** with the path below "
      "(relative to the workspace root), not the display name alone:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string audio_upload_tool_hints(const std::vector<AttachmentRef>& attachments) {
  if (all_audio_fully_transcribed(attachments)) return {};
  std::vector<std::string> lines;
  for (const auto& a : attachments) {
    if (!is_uuid_text(a.file_id)) continue;
    const auto meta = upload_registry::get(a.file_id);
    const std::string ct = effective_type(a, meta);
    if (!is_audio(ct)) continue;
    const std::string display = meta && !meta->filename.empty() ? meta->filename : a.filename;
    lines.push_back("- **file_id** `" + a.file_id + "`, display name `" + display + "`, MIME `" + ct +
                    "` \xE2\x80\x94 call **media_transcribe** with `{\"file_id\":\"" + a.file_id +
                    "\",\"content_type\":\"" + ct +
                    "\"}`. **Do not** put the display name (e.g. `voice_*.webm`) in `file_id`; only the UUID above "
                    "is valid.");
  }
  if (lines.empty()) return {};
  std::string out = "\n\n**Voice/audio attachments** (server temp store, not workspace/uploads):\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  out +=
      "\n**Important:** `file_id` is also at the start of this message in `[VESKOR_VOICE_CONTEXT]`. Do not ask the "
      "user to paste a UUID.\n";
  return out;
}

asio::awaitable<std::string> compose_turn_text(ApiKernel& kernel, types::AgentId agent, std::string message,
                                               std::vector<AttachmentRef> attachments) {
  std::string text = co_await prepare_user_message_for_audio_turn(kernel, std::move(message), attachments);
  if (std::string lead = audio_upload_ingress_lead(attachments); !lead.empty()) text = lead + "\n\n" + text;
  if (!attachments.empty()) {
    if (auto entry = kernel.registry().get(agent); entry && entry->manifest.workspace)
      text += workspace_upload_hints(*entry->manifest.workspace, attachments);
    text += audio_upload_tool_hints(attachments);
    if (all_audio_fully_transcribed(attachments)) text += kVoicePolicy;
  }
  co_return text;
}

}  // namespace kestovan::api::routes
