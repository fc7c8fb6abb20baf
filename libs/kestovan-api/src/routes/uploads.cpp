#include "routes/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "api_log.hpp"
#include "kestovan/api/routes/api_error.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/media.hpp"
#include "routes/message_prep.hpp"
#include "routes/multipart.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadPath = "/api/agents/:id/upload";
constexpr std::string_view kTypeHint =
    "Use a known extension or supported MIME type (documents, code, images, audio, video, fonts, Office, PDF, CSV, "
    "etc.). Executables and installers are blocked.";

// A file being received: written under a dotted name that is never served, renamed to its
// file id once accepted, deleted otherwise.
class PendingFile {
 public:
  explicit PendingFile(fs::path dir) : path_(dir / (".upload-" + base::Uuid::v4().to_string() + ".part")) {}
  ~PendingFile() { discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  std::expected<void, std::string> open() {
    discard();
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return std::unexpected(base::os_error_text(errno));
    open_ = true;
    size_ = 0;
    return {};
  }
  // Appends while the file stays within the limit; beyond it only the size is counted.
  std::expected<void, std::string> append(std::string_view data) {
    size_ += data.size();
    if (size_ > kMaxUploadBytes) return {};
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::os_error_text(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::uint64_t size() const { return size_; }
  std::expected<void, std::string> keep_as(const fs::path& target) {
    fd_.reset();
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(base::os_error_text(errno));
    open_ = false;
    return {};
  }

 private:
  void discard() {
    fd_.reset();
    if (open_) ::unlink(path_.c_str());
    open_ = false;
  }
  fs::path path_;
  base::UniqueFd fd_;
  bool open_ = false;
  std::uint64_t size_ = 0;
};

Response upload_error(unsigned status, const std::string& rid, std::string_view error, std::string detail,
                      std::optional<std::string_view> hint = std::nullopt) {
  return api_json_error(status, rid, kUploadPath, error, std::move(detail), hint);
}

Response fixed_json(unsigned status, std::string body) { return Response::json(status, std::move(body)); }

// Files up to this size are answered from memory (and may be compressed like any answer);
// larger ones are sent from the open file piece by piece, so parallel downloads of large
// files cost the daemon a piece each, not a file each.
constexpr std::uint64_t kInMemoryServeBytes = 256 * 1024;
constexpr std::size_t kServePieceBytes = 256 * 1024;

class FileStream final : public ResponseStream {
 public:
  FileStream(base::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), left_(size) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kServePieceBytes)), '\0');
    ssize_t n;
    do {
      n = ::read(fd_.get(), piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    // A file that shrank or failed mid-way ends the body short; the server then closes
    // the connection, so the client never takes a cut file for a whole one.
    if (n <= 0) {
      left_ = 0;
      co_return std::nullopt;
    }
    piece.resize(static_cast<std::size_t>(n));
    left_ -= static_cast<std::uint64_t>(n);
    co_return piece;
  }

 private:
  base::UniqueFd fd_;
  std::uint64_t left_;
};

// The open file when it is a regular one. Opened without blocking, so a FIFO left in the
// directory cannot stall the request.
std::optional<std::pair<base::UniqueFd, std::uint64_t>> open_regular(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::pair{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

asio::awaitable<Response> upload_file(AppStatePtr state, Request& req) {
  const std::string rid = req.request_id_or();
  const std::string* ct = req.headers.find("content-type");
  auto boundary = ct ? MultipartReader::boundary_of(*ct) : std::nullopt;
  if (!boundary || !req.body) co_return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
  const std::string* raw_id = req.param("id");
  auto agent = types::AgentId::from_str(raw_id ? *raw_id : "");
  if (!agent) co_return upload_error(400, rid, "Invalid agent ID", "Agent id must be a valid UUID.");

  auto dir = ensure_upload_dir();
  if (!dir) {
    api_log()->warn("Failed to create upload dir: {}", dir.error());
    co_return upload_error(500, rid, "Failed to create upload directory", dir.error());
  }

  MultipartReader reader(*req.body, *boundary);
  PendingFile pending(*dir);
  bool have_file = false;
  bool too_large = false;
  std::optional<std::string> override_name;
  std::optional<std::string> part_filename;
  std::string declared;
  for (;;) {
    auto next = co_await reader.next_part();
    if (!next) co_return upload_error(400, rid, "Multipart read failed", "Failed to read field: " + next.error());
    if (!*next) break;
    const MultipartReader::Part part = std::move(**next);
    if (part.name == "filename") {
      // An unreadable or overlong name leaves no override; the part's rest is skipped.
      std::string text;
      bool ok = true;
      for (;;) {
        auto piece = co_await reader.read_chunk();
        if (!piece || (!piece->empty() && text.size() + piece->size() > 64 * 1024)) {
          ok = false;
          break;
        }
        if (piece->empty()) break;
        text += *piece;
      }
      override_name = ok ? std::optional<std::string>(std::move(text)) : std::nullopt;
    } else if (part.name == "file") {
      part_filename = part.filename;
      declared = part.content_type.value_or("application/octet-stream");
      if (auto opened = pending.open(); !opened) {
        api_log()->warn("Failed to write upload: {}", opened.error());
        co_return upload_error(500, rid, "Failed to save file", opened.error());
      }
      have_file = true;
      for (;;) {
        auto piece = co_await reader.read_chunk();
        if (!piece) co_return upload_error(400, rid, "File read failed", "Failed to read file: " + piece.error());
        if (piece->empty()) break;
        if (auto w = pending.append(*piece); !w) {
          api_log()->warn("Failed to write upload: {}", w.error());
          co_return upload_error(500, rid, "Failed to save file", w.error());
        }
        // Reading stops once the file is known to be too large: its type decides first.
        if (pending.size() > kMaxUploadBytes) {
          too_large = true;
          break;
        }
      }
      if (too_large) break;
    }
  }
  if (!have_file)
    co_return upload_error(400, rid, "No file provided", "Multipart request must include a `file` field.");

  const std::string display = override_name ? *override_name : part_filename.value_or("upload");
  auto accepted = normalize_upload_content_type(display, declared);
  if (!accepted) co_return upload_error(415, rid, "Unsupported file type", accepted.error(), kTypeHint);
  const std::string content_type = types::media::normalize_mime_type(*accepted);
  if (too_large) co_return upload_error(413, rid, "File too large", "Max size is 128 MB.");
  if (pending.size() == 0) co_return upload_error(400, rid, "Empty file body", "Upload body was empty.");

  const std::string file_id = base::Uuid::v4().to_string();
  const fs::path stored = *dir / file_id;
  if (auto kept = pending.keep_as(stored); !kept) {
    api_log()->warn("Failed to write upload: {}", kept.error());
    co_return upload_error(500, rid, "Failed to save file", kept.error());
  }
  const std::uint64_t size = pending.size();

  std::optional<std::string> transcription;
  if (content_type.starts_with("audio/")) {
    on_new_voice_for_agent(*agent, file_id);
    auto stt = co_await state->kernel->transcribe_audio(stored, content_type, size);
    if (stt) {
      api_log()->info("Audio transcribed chars={} provider={}", stt->text.size(), stt->provider);
      transcription = std::move(stt->text);
    } else {
      api_log()->warn("Audio transcription failed: {}", stt.error());
    }
  }
  upload_registry::insert(file_id,
                          UploadMeta{display, content_type, transcription, upload_expires_instant_for(content_type)});

  nlohmann::json reply = {{"file_id", file_id}, {"filename", display}, {"content_type", content_type}, {"size", size}};
  if (transcription) reply["transcription"] = *transcription;
  co_return Response::json(201, base::compact_json(reply));
}

asio::awaitable<Response> serve_upload(AppStatePtr, Request& req) {
  const std::string* raw = req.param("file_id");
  const std::string file_id = raw ? *raw : "";
  if (!is_safe_upload_basename(file_id)) co_return fixed_json(400, R"({"error":"Invalid file ID"})");
  const fs::path path = upload_dir() / file_id;
  std::string content_type;
  if (auto meta = upload_registry::get(file_id)) {
    content_type = meta->content_type;
  } else {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) co_return fixed_json(404, R"({"error":"File not found"})");
    content_type = infer_content_type_from_upload_basename(file_id).value_or(
        is_uuid_text(file_id) ? "image/png" : "application/octet-stream");
  }
  auto file = open_regular(path);
  if (!file) co_return fixed_json(404, R"({"error":"File not found on disk"})");
  auto& [fd, size] = *file;
  Response res;
  res.status = 200;
  res.headers.set("content-type", content_type);
  if (size <= kInMemoryServeBytes) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return fixed_json(404, R"({"error":"File not found on disk"})");
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    res.body = std::move(bytes);
  } else {
    res.stream = std::make_shared<FileStream>(std::move(fd), size);
    res.stream_length = size;
  }
  co_return res;
}

}  // namespace kestovan::api::routes
