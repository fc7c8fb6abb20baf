#include "session_auth/session_auth.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "api_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecretFileName = "dashboard_session.secret";
constexpr std::size_t kSecretBytes = 32;

bool is_hex_secret(std::string_view s) {
  if (s.size() != kSecretBytes * 2) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> read_secret(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return std::nullopt;
  // Only a private regular file of ours is trusted to hold the signing secret.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  auto text = std::string(base::ascii_trim(std::string_view(buf, static_cast<std::size_t>(n))));
  if (!is_hex_secret(text)) return std::nullopt;
  return text;
}

std::optional<std::string> load_or_create_secret(const fs::path& home) {
  std::error_code ec;
  fs::create_directories(home, ec);
  auto path = home / kSecretFileName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      auto secret = read_secret(fd);
      ::close(fd);
      return secret;
    }
    if (errno != ENOENT) return std::nullopt;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another process made it first: read theirs
      return std::nullopt;
    }
    std::optional<std::string> secret = base::random_hex(kSecretBytes);
    std::string line = secret.value_or("") + "\n";
    bool ok = secret && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      return std::nullopt;
    }
    return secret;
  }
  return std::nullopt;
}

// When the data home cannot hold the secret, tokens are signed with one that lives as long
// as the process: logins then end with a restart, and nothing weaker is ever used.
const std::string& process_secret() {
  // No random bytes at all leaves nothing safe to sign with: the throw stops the login.
  static const std::string secret = base::random_hex(kSecretBytes).value();
  return secret;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string create_session_token(std::string_view username, std::string_view secret, std::uint64_t ttl_hours) {
  return create_session_token(username, secret, ttl_hours, unix_now());
}

std::string create_session_token(std::string_view username, std::string_view secret, std::uint64_t ttl_hours,
                                 std::int64_t now_unix) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t ttl =
      ttl_hours > static_cast<std::uint64_t>(kMax / 3600) ? kMax : static_cast<std::int64_t>(ttl_hours) * 3600;
  std::int64_t expiry = now_unix > kMax - ttl ? kMax : now_unix + ttl;
  std::string payload = fmt::format("{}:{}", username, expiry);
  std::string signature = base::hmac_sha256_hex(secret, payload);
  return base::base64_encode(payload + ":" + signature);
}

std::optional<std::string> verify_session_token(std::string_view token, std::string_view secret) {
  return verify_session_token(token, secret, unix_now());
}

std::optional<std::string> verify_session_token(std::string_view token, std::string_view secret,
                                                std::int64_t now_unix) {
  auto decoded = base::base64_decode(token);
  if (!decoded || !base::utf8::is_valid(*decoded)) return std::nullopt;
  std::string_view text(*decoded);
  auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto user = text.substr(0, first);
  auto expiry_text = text.substr(first + 1, second - first - 1);
  auto signature = text.substr(second + 1);
  auto expiry = parse_i64(expiry_text);
  if (!expiry || now_unix > *expiry) return std::nullopt;
  auto expected = base::hmac_sha256_hex(secret, text.substr(0, second));
  if (!base::constant_time_equals(signature, expected)) return std::nullopt;
  return std::string(user);
}

std::optional<std::string> extract_session_cookie(const Headers& headers) {
  const std::string* cookie = headers.find("cookie");
  if (!cookie || !header_value_readable(*cookie)) return std::nullopt;
  std::string_view rest(*cookie);
  for (;;) {
    auto semi = rest.find(';');
    auto piece = base::ascii_trim(rest.substr(0, semi));
    if (piece.size() >= kSessionCookieName.size() + 1 && piece.starts_with(kSessionCookieName) &&
        piece[kSessionCookieName.size()] == '=')
      return std::string(piece.substr(kSessionCookieName.size() + 1));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string session_cookie(std::string_view token, std::uint64_t ttl_hours) {
  std::uint64_t max_age = ttl_hours > std::numeric_limits<std::uint64_t>::max() / 3600
                              ? std::numeric_limits<std::uint64_t>::max()
                              : ttl_hours * 3600;
  return fmt::format("duskwell_session={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}", token, max_age);
}

std::string session_signing_secret(const types::KernelConfig& config) {
  auto key = base::utf8::trim(config.api_key);
  if (!key.empty()) return std::string(key);
  if (!config.auth.enabled) return {};
  auto stored = load_or_create_secret(config.home_dir);
  if (!stored) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      api_log()->warn("Dashboard session secret could not be kept in the data home; logins last until restart path={}",
                      (config.home_dir / kSecretFileName).string());
    });
  }
  return base::hmac_sha256_hex(stored ? *stored : process_secret(), config.auth.password_hash);
}

bool verify_password(std::string_view password_hash, std::string_view password) {
  argon2_type type;
  if (password_hash.starts_with("$argon2id$"))
    type = Argon2_id;
  else if (password_hash.starts_with("$argon2i$"))
    type = Argon2_i;
  else if (password_hash.starts_with("$argon2d$"))
    type = Argon2_d;
  else
    return false;
  std::string encoded(password_hash);
  std::string pwd(password);
  return argon2_verify(encoded.c_str(), pwd.c_str(), pwd.size(), type) == ARGON2_OK;
}

}  // namespace kestovan::api
