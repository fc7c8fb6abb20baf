#include "kestovan/dashboard/sideload.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/dashboard/paths.hpp"
#include "sideload_swap.hpp"

namespace kestovan::dashboard {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string SideloadError::text() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP: " + detail;
    case Kind::Json:
      return "JSON: " + detail;
    case Kind::Verify:
      return "verify: " + detail;
    case Kind::Zip:
      return "zip: " + detail;
    case Kind::Io:
      break;
  }
  return "IO: " + detail;
}

namespace sideload {

namespace {

constexpr std::string_view kBuildKey = KESTOVAN_DASHBOARD_SIGN_PUBKEY;
constexpr std::string_view kNoKey = "release is signed but no KESTOVAN_DASHBOARD_SIGN_PUBKEY key is set";

// The setting wins over the key the build carries, so a build never has to carry a test key.
std::string signing_key_text() {
  if (const char* raw = std::getenv("KESTOVAN_DASHBOARD_SIGN_PUBKEY"); raw && *raw) return raw;
  return std::string(kBuildKey);
}

std::shared_ptr<spdlog::logger> log() { return base::logger("dashboard"); }

SideloadError err(SideloadError::Kind kind, std::string detail) { return {kind, std::move(detail)}; }
std::unexpected<SideloadError> fail(SideloadError::Kind kind, std::string detail) {
  return std::unexpected(err(kind, std::move(detail)));
}
std::unexpected<SideloadError> io_fail(const fs::path& path, const std::error_code& ec) {
  return fail(SideloadError::Kind::Io, path.string() + ": " + ec.message());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One archive entry as the bundle rules let it through.
struct BundleEntry {
  std::string path;  // relative, "/"-separated, no "." or ".." left
  bool is_dir = false;
  std::string data;
};

// The entry's name as a path below the bundle root, or why it may not be written.
std::expected<std::string, std::string> safe_relative(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\'))
    return std::unexpected("absolute entry path: " + std::string(name));
  // A drive prefix ("C:") is absolute too, for an archive made on another system.
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::unexpected("absolute entry path: " + std::string(name));
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(pos, end - pos);
    if (part == "..") {
      if (parts.empty()) return std::unexpected("entry path climbs out of the bundle: " + std::string(name));
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Reads every entry of a ZIP held in memory, in central-directory order, refusing links,
// unsafe paths and archives past the bounds.
std::expected<void, SideloadError> for_each_entry(
    std::string_view bytes, const std::function<std::expected<void, SideloadError>(BundleEntry&&)>& on_entry) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail(SideloadError::Kind::Zip, "cannot create an archive reader");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(SideloadError::Kind::Zip, archive_error_string(a.get()) ? archive_error_string(a.get()) : "not a ZIP");
  std::size_t entries = 0;
  std::size_t unpacked = 0;
  archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    if (++entries > kMaxEntries)
      return fail(SideloadError::Kind::Zip, "archive holds more than " + std::to_string(kMaxEntries) + " entries");
    const char* raw = archive_entry_pathname(e);
    if (!raw) return fail(SideloadError::Kind::Zip, "entry without a name");
    std::string_view name(raw);
    auto rel = safe_relative(name);
    if (!rel) return fail(SideloadError::Kind::Zip, rel.error());
    auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) || archive_entry_symlink(e) || type == AE_IFLNK)
      return fail(SideloadError::Kind::Zip, "link entry refused: " + std::string(name));
    const bool is_dir = name.ends_with('/') || type == AE_IFDIR;
    if (!is_dir && type != AE_IFREG && type != 0)
      return fail(SideloadError::Kind::Zip, "entry is neither a file nor a folder: " + std::string(name));
    BundleEntry entry{std::move(*rel), is_dir, {}};
    if (!is_dir) {
      std::array<char, 64 * 1024> buf{};
      for (;;) {
        auto n = archive_read_data(a.get(), buf.data(), buf.size());
        if (n < 0)
          return fail(SideloadError::Kind::Zip,
                      archive_error_string(a.get()) ? archive_error_string(a.get()) : "entry cannot be read");
        if (n == 0) break;
        unpacked += static_cast<std::size_t>(n);
        if (unpacked > kMaxUnpackedBytes)
          return fail(SideloadError::Kind::Zip,
                      "archive unpacks to more than " + std::to_string(kMaxUnpackedBytes) + " bytes");
        entry.data.append(buf.data(), static_cast<std::size_t>(n));
      }
    }
    if (entry.path.empty()) continue;  // "./" and the like name the root itself
    if (auto done = on_entry(std::move(entry)); !done) return done;
  }
  if (r != ARCHIVE_EOF)
    return fail(SideloadError::Kind::Zip,
                archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive cannot be read");
  return {};
}

// Writes a regular file without following a link at its name.
std::expected<void, SideloadError> write_regular(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return io_fail(path, std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return io_fail(path, ec);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return io_fail(path, std::error_code(errno, std::generic_category()));
  return {};
}

std::string encode_manifest(const InstalledDashboardManifest& m) {
  nlohmann::ordered_json j{{"version", m.version}, {"sha256", m.sha256}, {"installed_at", m.installed_at}};
  return j.dump(2);
}

std::string encode_release(const DashboardRelease& r) {
  nlohmann::ordered_json j{{"version", r.version}, {"url", r.url}, {"sha256", r.sha256}};
  if (r.signature) j["signature"] = *r.signature;
  return j.dump(2);
}

std::optional<InstalledDashboardManifest> load_manifest_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  auto manifest = base::from_json<InstalledDashboardManifest>(*text);
  if (!manifest) return std::nullopt;
  return *manifest;
}

// Whether the 32 bytes are a point of the curve: the verifier checks the key before it looks
// at the signature, so a dummy signature tells the two apart.
bool key_decompresses(std::string_view key) {
  static constexpr std::array<std::uint8_t, 64> kDummy{};
  auto r = base::ed25519_verify(as_bytes(key), {}, kDummy);
  return r || !r.error().starts_with("invalid public key");
}

std::expected<void, SideloadError> verify_with_key(const DashboardRelease& release, std::string_view bytes,
                                                   std::string_view key_text) {
  auto computed = base::sha256_hex(bytes);
  auto want = base::utf8::trim(release.sha256);
  if (!base::ascii_iequals(computed, want))
    return fail(SideloadError::Kind::Verify, "sha256 mismatch (got " + computed + ", want " + release.sha256 + ")");
  auto signature = release.signature ? base::utf8::trim(*release.signature) : std::string_view{};
  if (signature.empty()) return fail(SideloadError::Kind::Verify, "release carries no signature");
  auto key = base64_decode(key_text);
  if (base::utf8::trim(key_text).empty() || !key || key->size() != 32 || !key_decompresses(*key))
    return fail(SideloadError::Kind::Verify, std::string(kNoKey));
  auto sig = base64_decode(signature);
  if (!sig) return fail(SideloadError::Kind::Verify, sig.error());
  if (sig->size() != 64) return fail(SideloadError::Kind::Verify, "signature error");
  auto ok = base::ed25519_verify(as_bytes(*key), as_bytes(want), as_bytes(*sig));
  if (!ok) return fail(SideloadError::Kind::Verify, "signature error: " + ok.error());
  return {};
}

// --- the check of an installed bundle against its signed archive ---

struct FileIdentity {
  std::string path;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  unsigned mode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path, std::string rel) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{std::move(rel),
                      static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                      static_cast<unsigned>(st.st_mode)};
}

// The identities of the archive, the signature and everything below current; none when a
// file vanished while the folder was walked.
std::optional<std::vector<FileIdentity>> bundle_identities(const fs::path& dash) {
  std::vector<FileIdentity> out;
  // A missing archive or signature counts as an identity too, so its warning is given once.
  for (const char* name : {"current.zip", "current.sig", "current"}) {
    auto id = identity_of(dash / name, name);
    out.push_back(id ? std::move(*id) : FileIdentity{name});
  }
  std::error_code ec;
  auto root = dash / "current";
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto id = identity_of(it->path(), "current/" + it->path().lexically_relative(root).generic_string());
    if (!id) return std::nullopt;
    out.push_back(std::move(*id));
  }
  if (ec) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> check_bundle(const fs::path& dash, const std::vector<FileIdentity>& ids) {
  auto zip = base::read_file(dash / "current.zip");
  if (!zip) return std::unexpected("no archive beside the bundle: " + zip.error().message());
  auto sig = base::read_file(dash / "current.sig");
  if (!sig) return std::unexpected("no signature beside the bundle: " + sig.error().message());
  auto release = base::from_json<DashboardRelease>(*sig);
  if (!release) return std::unexpected("the signature file cannot be read");
  if (auto ok = verify_release(*release, *zip); !ok) return std::unexpected(ok.error().text());

  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  auto add_parents = [&dirs](std::string_view path) {
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      dirs.insert(std::string(path.substr(0, slash)));
  };
  auto read = for_each_entry(*zip, [&](BundleEntry&& e) -> std::expected<void, SideloadError> {
    add_parents(e.path);
    if (e.is_dir) {
      dirs.insert(e.path);
    } else {
      dirs.erase(e.path);
      files[e.path] = std::move(e.data);
    }
    return {};
  });
  if (!read) return std::unexpected(read.error().text());

  std::size_t seen_files = 0;
  for (const auto& id : ids) {
    if (!id.path.starts_with("current/")) continue;
    auto rel = id.path.substr(8);
    if (S_ISDIR(id.mode)) {
      if (!dirs.contains(rel)) return std::unexpected("folder not in the archive: " + rel);
      continue;
    }
    if (!S_ISREG(id.mode)) return std::unexpected("not a regular file: " + rel);
    auto want = files.find(rel);
    if (want == files.end()) return std::unexpected("file not in the archive: " + rel);
    auto have = base::read_file(dash / "current" / rel);
    if (!have || *have != want->second) return std::unexpected("file differs from the archive: " + rel);
    ++seen_files;
  }
  if (seen_files != files.size()) return std::unexpected("files of the archive are missing from the bundle");
  return {};
}

struct BundleVerdictCache {
  std::mutex mutex;
  fs::path dash;
  std::vector<FileIdentity> ids;
  std::expected<void, std::string> verdict = std::unexpected(std::string("not checked"));
  bool valid = false;
};

BundleVerdictCache& verdict_cache() {
  static BundleVerdictCache cache;
  return cache;
}

std::int64_t now_seconds() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Downloads the body, refusing one longer than `limit`.
asio::awaitable<std::expected<base::HttpResponse, SideloadError>> bounded_get(const base::HttpClient& client,
                                                                              base::HttpRequest request,
                                                                              std::size_t limit) {
  std::string body;
  bool oversized = false;
  auto r = co_await client.send_streaming(std::move(request), [&](std::string_view chunk) {
    if (body.size() + chunk.size() > limit) {
      oversized = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (oversized) co_return fail(SideloadError::Kind::Http, "body larger than " + std::to_string(limit) + " bytes");
  if (!r) co_return fail(SideloadError::Kind::Http, r.error().message);
  r->body = std::move(body);
  co_return std::move(*r);
}

}  // namespace

// --- the parts of an install ---

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto out = base::base64_decode(base::utf8::trim(text));
  if (!out) return std::unexpected(std::string("invalid base64 text"));
  return std::move(*out);
}

std::expected<void, SideloadError> verify_release(const DashboardRelease& release, std::string_view bytes) {
  return verify_with_key(release, bytes, signing_key_text());
}

std::expected<void, SideloadError> extract_zip_to_staging(std::string_view bytes, const fs::path& staging) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(staging, ec))) {
    fs::remove_all(staging, ec);
    if (ec) return io_fail(staging, ec);
  }
  fs::create_directories(staging, ec);
  if (ec) return io_fail(staging, ec);
  return for_each_entry(bytes, [&staging](BundleEntry&& e) -> std::expected<void, SideloadError> {
    auto target = staging / e.path;
    std::error_code dir_ec;
    if (e.is_dir) {
      fs::create_directories(target, dir_ec);
      if (dir_ec) return io_fail(target, dir_ec);
      return {};
    }
    fs::create_directories(target.parent_path(), dir_ec);
    if (dir_ec) return io_fail(target.parent_path(), dir_ec);
    return write_regular(target, e.data);
  });
}

std::expected<void, SideloadError> atomic_write(const fs::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_fail(path.parent_path(), ec);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return io_fail(tmp, std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code wec(errno, std::generic_category());
      ::close(fd);
      return io_fail(tmp, wec);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::error_code sec(errno, std::generic_category());
    ::close(fd);
    return io_fail(tmp, sec);
  }
  if (::close(fd) != 0) return io_fail(tmp, std::error_code(errno, std::generic_category()));
  // rename replaces the target in one step, so readers see the old file or the new one.
  fs::rename(tmp, path, ec);
  if (ec) return io_fail(path, ec);
  if (path.has_parent_path()) base::sync_directory(path.parent_path());
  return {};
}

std::optional<InstalledDashboardManifest> load_installed_manifest(const fs::path& home) {
  return load_manifest_file(home / "dashboard" / "manifest.json");
}

std::optional<InstalledDashboardManifest> load_pending_reload(const fs::path& home) {
  return load_manifest_file(home / "dashboard" / "pending_reload.json");
}

std::expected<void, SideloadError> write_pending_reload(const fs::path& home, const InstalledDashboardManifest& m) {
  return atomic_write(home / "dashboard" / "pending_reload.json", encode_manifest(m));
}

std::expected<void, SideloadError> clear_pending_reload(const fs::path& home) {
  auto path = home / "dashboard" / "pending_reload.json";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {};
  if (!fs::remove(path, ec) && ec) return io_fail(path, ec);
  return {};
}

std::expected<void, std::string> installed_bundle_matches(const fs::path& home) {
  auto dash = home / "dashboard";
  auto ids = bundle_identities(dash);
  auto& cache = verdict_cache();
  std::lock_guard lock(cache.mutex);
  if (ids && cache.valid && cache.dash == dash && cache.ids == *ids) return cache.verdict;
  auto verdict = ids ? check_bundle(dash, *ids)
                     : std::expected<void, std::string>(std::unexpected(std::string("no signed archive beside it")));
  if (!verdict)
    log()->warn(
        "dashboard sideload bundle does not match its signed archive; serving the embedded dashboard "
        "reason={} root={}",
        verdict.error(), (dash / "current").string());
  if (ids) {
    cache.dash = dash;
    cache.ids = std::move(*ids);
    cache.verdict = verdict;
    cache.valid = true;
  }
  return verdict;
}

namespace detail {

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::expected<void, SideloadError> swap_in_staging(const fs::path& dash, const RenameFn& rename) {
  static constexpr std::array<std::string_view, 3> kSuffixes = {"", ".zip", ".sig"};
  auto named = [&dash](std::string_view stem, std::string_view suffix) {
    return dash / (std::string(stem) + std::string(suffix));
  };
  auto present = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  };
  // Moves each present `from` to `to`; on a failure moves back what went and reports it.
  auto move_set = [&](std::string_view from, std::string_view to) -> std::expected<void, SideloadError> {
    std::vector<std::string_view> moved;
    for (auto suffix : kSuffixes) {
      if (!present(named(from, suffix))) continue;
      if (auto ec = rename(named(from, suffix), named(to, suffix))) {
        for (auto back : moved) rename(named(to, back), named(from, back));
        return io_fail(named(to, suffix), ec);
      }
      moved.push_back(suffix);
    }
    return {};
  };

  const bool had_current = present(dash / "current");
  if (had_current) {
    std::error_code ignored;
    for (auto suffix : kSuffixes) fs::remove_all(named("previous", suffix), ignored);
    if (auto moved = move_set("current", "previous"); !moved) return moved;
  }
  if (auto moved = move_set("staging", "current"); !moved) {
    if (had_current) {
      // What is left of the new bundle goes back to staging, the old one back into place.
      for (auto suffix : kSuffixes)
        if (present(named("current", suffix))) rename(named("current", suffix), named("staging", suffix));
      for (auto suffix : kSuffixes)
        if (present(named("previous", suffix))) rename(named("previous", suffix), named("current", suffix));
    }
    return moved;
  }
  base::sync_directory(dash);
  return {};
}

}  // namespace detail

// --- the network side ---

asio::awaitable<std::expected<DashboardRelease, SideloadError>> fetch_release_feed() {
  auto url = paths::dashboard_feed_url();
  base::HttpClientOptions options;
  options.user_agent = "Kestovan-Dashboard-Updater";
  options.request_timeout = std::chrono::seconds(20);
  auto client = base::HttpClient::create(options);
  if (!client) co_return fail(SideloadError::Kind::Http, client.error().message);
  auto r = co_await bounded_get(*client, base::HttpRequest::get(url), kMaxFeedBytes);
  if (!r) co_return std::unexpected(r.error());
  if (!r->is_success()) {
    auto status = std::to_string(r->status);
    if (!r->reason.empty()) status += " " + r->reason;
    co_return fail(SideloadError::Kind::Http, "feed " + url + " returned " + status);
  }
  auto release = base::from_json<DashboardRelease>(r->body);
  if (!release) co_return fail(SideloadError::Kind::Json, release.error().to_string());
  co_return std::move(*release);
}

asio::awaitable<std::expected<void, SideloadError>> install_release(fs::path home, DashboardRelease release) {
  base::HttpClientOptions options;
  options.request_timeout = std::chrono::seconds(120);
  auto client = base::HttpClient::create(options);
  if (!client) co_return fail(SideloadError::Kind::Http, client.error().message);
  // The status is not looked at: an error page fails the digest.
  auto download = co_await bounded_get(*client, base::HttpRequest::get(release.url), kMaxArchiveBytes);
  if (!download) co_return std::unexpected(download.error());

  auto done = co_await base::run_blocking([&]() -> std::expected<void, SideloadError> {
    const auto& bytes = download->body;
    if (auto ok = verify_release(release, bytes); !ok) return ok;
    auto dash = home / "dashboard";
    std::error_code ec;
    fs::create_directories(dash, ec);
    if (ec) return io_fail(dash, ec);
    auto staging = dash / "staging";
    if (auto ok = extract_zip_to_staging(bytes, staging); !ok) return ok;
    if (!fs::is_regular_file(fs::symlink_status(staging / "index_body.html", ec)))
      return fail(SideloadError::Kind::Verify, "zip missing index_body.html at bundle root");
    if (auto ok = atomic_write(dash / "staging.zip", bytes); !ok) return ok;
    if (auto ok = atomic_write(dash / "staging.sig", encode_release(release)); !ok) return ok;
    if (auto ok = detail::swap_in_staging(dash); !ok) return ok;
    InstalledDashboardManifest manifest{release.version, release.sha256, std::to_string(now_seconds())};
    if (auto ok = atomic_write(dash / "manifest.json", encode_manifest(manifest)); !ok) return ok;
    if (auto ok = write_pending_reload(home, manifest); !ok) return ok;
    log()->info("installed dashboard sideload bundle version={}", release.version);
    return {};
  });
  if (!done) co_return fail(SideloadError::Kind::Io, done.error().message);
  co_return std::move(*done);
}

asio::awaitable<void> run_dashboard_update_check(fs::path home) {
  if (const char* raw = std::getenv("KESTOVAN_DASHBOARD_AUTO_UPDATE");
      raw && base::utf8::is_valid(raw) && base::utf8::trim(raw) == "0")
    co_return;
  auto release = co_await fetch_release_feed();
  if (!release) {
    log()->warn("dashboard update feed: {}", release.error().text());
    co_return;
  }
  auto installed = load_installed_manifest(home);
  // Both trimmed: the manifest keeps the digest as the feed wrote it, spaces and all.
  if (installed && base::ascii_iequals(base::utf8::trim(installed->sha256), base::utf8::trim(release->sha256)))
    co_return;
  auto done = co_await install_release(home, *release);
  if (done)
    log()->info("dashboard bundle updated version={} sha256={}", release->version, release->sha256);
  else
    log()->warn("dashboard bundle install failed: {}", done.error().text());
}

void spawn_dashboard_update_check(asio::any_io_executor ex, fs::path home) {
  asio::co_spawn(
      ex,
      [home = std::move(home)]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::seconds(15));
        co_await timer.async_wait(asio::use_awaitable);
        for (;;) {
          co_await run_dashboard_update_check(home);
          timer.expires_after(std::chrono::seconds(3600));
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
}

}  // namespace sideload

}  // namespace kestovan::dashboard

KESTOVAN_INSTANTIATE_RECORD(kestovan::dashboard::DashboardRelease);
KESTOVAN_INSTANTIATE_RECORD(kestovan::dashboard::InstalledDashboardManifest);
