#pragma once
// The upload store: files users attach to conversations and media the system makes for
// them, kept for a limited time in one flat private folder ("duskwell_uploads" in the
// temporary directory), one file per file id, described by a process-wide registry that is
// never persisted. The URL of a stored file is "/api/uploads/{file id}".
//
// The type policy decides what may enter the store and under which MIME type, which names
// may address a stored file, and how an unregistered file is served.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/agent_id.hpp"

namespace kestovan::api {

// The largest upload and generated media file.
inline constexpr std::uint64_t kMaxUploadBytes = 128ull * 1024 * 1024;

struct UploadMeta {
  std::string filename;
  std::string content_type;
  std::optional<std::string> transcription;
  std::optional<std::chrono::steady_clock::time_point> expires_at;
};

// The folder's path (not created). Media tools that hand out "/api/uploads/" links store
// their files here.
std::filesystem::path upload_dir();
// Creates the folder when missing (0700, with parents) and returns it; refuses a folder
// that is a symbolic link or belongs to another user, and narrows an own folder to 0700.
// The error is the operating system's text or the refusal.
std::expected<std::filesystem::path, std::string> ensure_upload_dir();

// The registry of stored uploads, keyed by file id.
namespace upload_registry {
std::optional<UploadMeta> get(const std::string& file_id);
void insert(const std::string& file_id, UploadMeta meta);
// Sets the transcript of an entry; false when there is no entry.
bool set_transcription(const std::string& file_id, std::string text);
// For tests: every entry is dropped.
void clear();
}  // namespace upload_registry

// Now plus the time to live of the content type: KESTOVAN_VOICE_UPLOAD_TTL_SEC (3600 s) for
// "audio/...", else KESTOVAN_UPLOAD_TTL_SEC (14400 s), read on every call.
std::chrono::steady_clock::time_point upload_expires_instant_for(std::string_view content_type);

// Stores generated media under "<uuid>.<ext>" and registers it; the URL, or the error text.
std::expected<std::string, std::string> register_generated_upload(std::string_view content_type,
                                                                  std::string_view filename, std::string data);
// Deletes the file, its registry entry and the voice-map entries naming it; names that
// fail is_safe_upload_basename are ignored.
void remove_stored_upload_file(std::string_view file_id);
// Removes every upload whose expiry is strictly before now.
void sweep_expired_uploads();
// Sweeps at once and then every KESTOVAN_UPLOAD_SWEEP_INTERVAL_SEC (60 s) while `ex` runs.
void spawn_upload_expiry_sweeper(const boost::asio::any_io_executor& ex);

// Records the agent's newest voice upload; the previous one, when different, is removed.
void on_new_voice_for_agent(const types::AgentId& agent, const std::string& file_id);
std::optional<std::string> last_voice_file(const types::AgentId& agent);

// ---- type policy ----------------------------------------------------------------------
bool is_safe_upload_basename(std::string_view name);
// `mime` trimmed and lower-cased by the caller.
bool upload_mime_disallowed(std::string_view mime);
// The content type to store, or the refusal message.
std::expected<std::string, std::string> normalize_upload_content_type(std::string_view filename,
                                                                      std::string_view declared);
std::string infer_mime_from_extension(std::string_view ext);
std::optional<std::string> infer_content_type_from_upload_basename(std::string_view name);
// The lower-cased extension of the last path component; none for "..", a leading-dot-only
// name or a name without a dot.
std::optional<std::string> upload_file_extension(std::string_view filename);
// Whether the text is a UUID in one of its standard text forms.
bool is_uuid_text(std::string_view text);

}  // namespace kestovan::api
