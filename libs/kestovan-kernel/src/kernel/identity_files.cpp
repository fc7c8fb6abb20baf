#include "kestovan/kernel/identity_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <unordered_map>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/file_stamp.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace {

using IdentityFileStamp = runtime::tools::FileStamp;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

std::string utc_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Every turn reads the same few files, mostly unchanged: the text read (and checked) last is
// kept while the file's stamp is the same, so a turn costs one stat per file. Only settled
// files are kept (see stamp_settled).
class IdentityFileCache {
 public:
  std::optional<std::string> find(const std::string& path, const fs::path& root, const IdentityFileStamp& stamp) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    // The roots' texts: a path comparison would parse both.
    if (it == entries_.end() || it->second.root.native() != root.native() || !(it->second.stamp == stamp))
      return std::nullopt;
    return it->second.text;
  }
  void keep(const std::string& path, const fs::path& root, const IdentityFileStamp& stamp, const std::string& text) {
    if (!runtime::tools::stamp_settled(stamp)) return;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kCapacity && !entries_.contains(path)) entries_.clear();
    entries_.insert_or_assign(path, Entry{root, stamp, text});
  }

 private:
  static constexpr std::size_t kCapacity = 512;
  struct Entry {
    fs::path root;
    IdentityFileStamp stamp;
    std::string text;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

IdentityFileCache& identity_file_cache() {
  static IdentityFileCache cache;
  return cache;
}

}  // namespace

std::optional<std::string> read_identity_file(const fs::path& workspace, std::string_view name) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  return read_identity_file(workspace, root, name);
}

std::optional<std::string> read_identity_file(const fs::path& workspace, const fs::path& root, std::string_view name) {
  if (root.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path joined = workspace / fs::path(std::string(name));
  IdentityFileCache& cache = identity_file_cache();
  if (struct stat seen{}; ::stat(joined.c_str(), &seen) == 0 && S_ISREG(seen.st_mode))
    if (auto kept = cache.find(joined.native(), root, IdentityFileStamp::of(seen))) return kept;
  Fd fd(::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Where the opened descriptor really lives, links resolved.
  const fs::path opened = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd.get()), ec);
  if (ec) return std::nullopt;
  if (!within(opened.lexically_normal(), root)) {
    // The root may be one kept from an earlier turn: the file is judged again against the
    // folder as it resolves now.
    const fs::path now = runtime::tools::canonical_dir(workspace, ec, true);
    if (ec || now == root || !within(opened.lexically_normal(), now)) return std::nullopt;
  }

  // Identity files are small; one far beyond the cap is not read whole.
  constexpr std::size_t kReadLimit = 16u << 20;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > kReadLimit) return std::nullopt;
  }
  if (!base::utf8::is_valid(text)) return std::nullopt;
  if (base::utf8::trim(text).empty()) return std::nullopt;
  if (text.size() > kIdentityFileCap) text = std::string(base::utf8::truncate(text, kIdentityFileCap));
  cache.keep(joined.native(), root, IdentityFileStamp::of(st), text);
  return text;
}

void append_daily_memory_log(const fs::path& workspace, std::string_view text) {
  const std::string_view trimmed = base::utf8::trim(text);
  if (trimmed.empty()) return;
  const fs::path file = workspace / "memory" / (utc_now("%Y-%m-%d") + ".md");
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kDailyLogCap) return;
  const std::string_view excerpt = base::utf8::truncate(trimmed, kDailyLogEntryBytes);
  const std::string entry = fmt::format("\n## {}\n{}\n\n", utc_now("%H:%M:%S"), excerpt);
  Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return;
  std::size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(fd.get(), entry.data() + done, entry.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kestovan::kernel
