#include "kestovan/api/routes/upload_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "api_log.hpp"
#include "kestovan/api/routes/env.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/sharded_map.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::api {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

base::ShardedMap<std::string, UploadMeta>& registry() {
  static base::ShardedMap<std::string, UploadMeta> map;
  return map;
}

base::ShardedMap<types::AgentId, std::string>& last_voice() {
  static base::ShardedMap<types::AgentId, std::string> map;
  return map;
}

// The extension of generated media: a known audio extension of the name, else one from an
// audio content type, else a short alphanumeric extension of the name, else "bin".
std::string generated_extension(std::string_view content_type, std::string_view filename) {
  const auto ext = upload_file_extension(filename);
  static constexpr std::string_view kAudioExt[] = {"wav", "mp3", "ogg", "m4a", "aac", "opus", "flac", "webm"};
  if (ext)
    for (auto a : kAudioExt)
      if (*ext == a) return *ext;
  const std::string mime = base::ascii_lower(base::ascii_trim(content_type.substr(0, content_type.find(';'))));
  if (mime.starts_with("audio/")) {
    static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
        {"audio/wav", "wav"},  {"audio/wave", "wav"},  {"audio/x-wav", "wav"}, {"audio/mp3", "mp3"},
        {"audio/mpeg", "mp3"}, {"audio/ogg", "ogg"},   {"audio/mp4", "m4a"},   {"audio/x-m4a", "m4a"},
        {"audio/aac", "aac"},  {"audio/opus", "opus"}, {"audio/flac", "flac"}, {"audio/webm", "webm"}};
    for (const auto& [m, e] : kMap)
      if (mime == m) return std::string(e);
    return "bin";
  }
  if (ext && !ext->empty() && ext->size() <= 12 &&
      std::all_of(ext->begin(), ext->end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return *ext;
  return "bin";
}

// Writes `data` to a new file in the private folder; the operating system's text on failure.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(base::os_error_text(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

namespace upload_registry {
std::optional<UploadMeta> get(const std::string& file_id) { return registry().get(file_id); }
void insert(const std::string& file_id, UploadMeta meta) { registry().insert_or_assign(file_id, std::move(meta)); }
bool set_transcription(const std::string& file_id, std::string text) {
  return registry().update(file_id, [&](UploadMeta& m) { m.transcription = std::move(text); });
}
void clear() {
  std::vector<std::string> ids;
  registry().for_each([&](const std::string& k, const UploadMeta&) { ids.push_back(k); });
  for (const auto& id : ids) registry().erase(id);
}
}  // namespace upload_registry

fs::path upload_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "duskwell_uploads";
}

std::expected<fs::path, std::string> ensure_upload_dir() {
  const fs::path dir = upload_dir();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(base::os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected("upload folder " + dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::unexpected("upload folder " + dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected("upload folder " + dir.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(base::os_error_text(errno));
  return dir;
}

Clock::time_point upload_expires_instant_for(std::string_view content_type) {
  const bool audio = content_type.size() >= 6 && content_type.substr(0, 6) == "audio/";
  const auto ttl = audio ? env_duration_secs("KESTOVAN_VOICE_UPLOAD_TTL_SEC", std::chrono::seconds(3600))
                         : env_duration_secs("KESTOVAN_UPLOAD_TTL_SEC", std::chrono::seconds(14400));
  const auto now = Clock::now();
  // A lifetime beyond the clock's range ends at its last instant.
  if (ttl > std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + ttl;
}

std::expected<std::string, std::string> register_generated_upload(std::string_view content_type,
                                                                  std::string_view filename, std::string data) {
  if (data.size() > kMaxUploadBytes) return std::unexpected("Payload too large (max 128 MB)");
  const std::string name = base::Uuid::v4().to_string() + "." + generated_extension(content_type, filename);
  auto dir = ensure_upload_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto w = write_new_file(*dir / name, data); !w) {
    std::error_code ec;
    fs::remove(*dir / name, ec);  // no half-written file stays behind
    return std::unexpected(w.error());
  }
  upload_registry::insert(name, UploadMeta{std::string(filename), std::string(content_type), std::nullopt,
                                           upload_expires_instant_for(content_type)});
  return "/api/uploads/" + name;
}

void remove_stored_upload_file(std::string_view file_id) {
  if (!is_safe_upload_basename(file_id)) return;
  const std::string id(file_id);
  std::error_code ec;
  fs::remove(upload_dir() / id, ec);
  registry().erase(id);
  std::vector<types::AgentId> agents;
  last_voice().for_each([&](const types::AgentId& a, const std::string& f) {
    if (f == id) agents.push_back(a);
  });
  for (const auto& a : agents) last_voice().erase_if(a, [&](const std::string& f) { return f == id; });
}

void sweep_expired_uploads() {
  const auto now = Clock::now();
  std::vector<std::string> expired;
  registry().for_each([&](const std::string& id, const UploadMeta& m) {
    if (m.expires_at && *m.expires_at < now) expired.push_back(id);
  });
  for (const auto& id : expired) remove_stored_upload_file(id);
}

namespace {
boost::asio::awaitable<void> sweep_loop(std::chrono::seconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    sweep_expired_uploads();
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
  }
}
}  // namespace

void spawn_upload_expiry_sweeper(const boost::asio::any_io_executor& ex) {
  const auto period = env_duration_secs("KESTOVAN_UPLOAD_SWEEP_INTERVAL_SEC", std::chrono::seconds(60));
  boost::asio::co_spawn(ex, sweep_loop(period), boost::asio::detached);
}

void on_new_voice_for_agent(const types::AgentId& agent, const std::string& file_id) {
  std::optional<std::string> previous = last_voice().upsert(agent, [&](std::string& current) {
    std::optional<std::string> old;
    if (!current.empty()) old = current;
    current = file_id;
    return old;
  });
  if (previous && *previous != file_id) remove_stored_upload_file(*previous);
}

std::optional<std::string> last_voice_file(const types::AgentId& agent) { return last_voice().get(agent); }

}  // namespace kestovan::api
