// Large uploads served by the real daemon: parallel downloads of one big file arrive whole
// while the daemon's memory stays far below the file's size.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

// The test file: bytes varied enough that a shifted or repeated piece shows. Made once and
// compared piece by piece with memcmp, so the eight downloads cost the test no work per byte.
std::string pattern_file(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 12) + (i >> 20)) & 0xff);
  return out;
}

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next bytes; empty at the end or on an error.
  std::string read_some(std::size_t max = 64 * 1024) {
    std::string out(max, '\0');
    ssize_t n;
    do {
      n = ::recv(fd_, out.data(), out.size(), 0);
    } while (n < 0 && errno == EINTR);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  int fd_;
};

// Reads one answer's head; the bytes after it are left in `rest`.
std::string read_head(RawConnection& c, std::string& rest) {
  std::string got;
  for (;;) {
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      rest = got.substr(end + 4);
      return got.substr(0, end + 2);
    }
    auto piece = c.read_some();
    if (piece.empty()) return {};
    got += piece;
  }
}

std::optional<std::uint64_t> content_length(const std::string& head) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0)
      return std::stoull(line.substr(15));
  }
  return std::nullopt;
}

// Status line, length and whether every byte matched the pattern, compared as it arrives.
struct Download {
  std::string status_line;
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  bool bytes_match = true;
};

Download download(std::uint16_t port, const std::string& target, std::string_view expected) {
  Download d;
  RawConnection c(port);
  if (!c.ok() || !c.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return d;
  std::string piece;
  const std::string head = read_head(c, piece);
  d.status_line = head.substr(0, head.find("\r\n"));
  d.length = content_length(head);
  for (;;) {
    if (d.received + piece.size() > expected.size() ||
        std::memcmp(piece.data(), expected.data() + d.received, piece.size()) != 0)
      d.bytes_match = false;
    d.received += piece.size();
    piece = c.read_some();
    if (piece.empty()) break;
  }
  return d;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); none once the process is gone.
std::optional<std::uint64_t> status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return std::nullopt;
}

TEST(DaemonUploads, ParallelDownloadsOfALargeUploadArriveWholeWithBoundedMemory) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());

  // A 96 MiB upload through the route, sent in pieces.
  constexpr std::uint64_t kSize = 96ull << 20;
  const std::string file = pattern_file(kSize);
  const std::string head =
      "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.mp4\"\r\nContent-Type: "
      "video/mp4\r\n\r\n";
  const std::string tail = "\r\n--B0--\r\n";
  std::string file_id;
  {
    RawConnection up(d.port);
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up.write("POST /api/agents/" + agent + "/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                         kKey + "\r\nContent-Type: multipart/form-data; boundary=B0\r\nContent-Length: " +
                         std::to_string(head.size() + kSize + tail.size()) + "\r\nConnection: close\r\n\r\n" + head));
    for (std::uint64_t off = 0; off < kSize; off += 1 << 20)
      ASSERT_TRUE(up.write(std::string_view(file).substr(off, 1 << 20)));
    ASSERT_TRUE(up.write(tail));
    std::string body;
    const std::string answer = read_head(up, body);
    for (auto piece = up.read_some(); !piece.empty(); piece = up.read_some()) body += piece;
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer << body;
    file_id = nlohmann::json::parse(body)["file_id"];
  }

  const pid_t pid = d.daemon->pid();
  const auto baseline = status_kib(pid, "VmRSS");
  ASSERT_TRUE(baseline);
  // Resetting the peak makes VmHWM the peak of the downloads alone; where the kernel refuses,
  // the sampled VmRSS is the measure.
  const bool hwm_reset = static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");

  std::atomic<bool> done{false};
  std::uint64_t sampled_peak = *baseline;
  std::thread sampler([&] {
    while (!done.load()) {
      if (auto rss = status_kib(pid, "VmRSS")) sampled_peak = std::max(sampled_peak, *rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr int kReaders = 8;
  std::vector<Download> results(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] { results[i] = download(d.port, "/api/uploads/" + file_id, file); });
  for (auto& t : readers) t.join();
  done = true;
  sampler.join();
  std::uint64_t peak = sampled_peak;
  if (hwm_reset)
    if (auto hwm = status_kib(pid, "VmHWM")) peak = std::max(peak, *hwm);

  for (const auto& r : results) {
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.length, kSize);
    EXPECT_EQ(r.received, kSize);
    EXPECT_TRUE(r.bytes_match);
  }
  std::cout << "daemon RSS before the downloads " << *baseline / 1024 << " MiB, peak during " << kReaders
            << " parallel downloads of " << (kSize >> 20) << " MiB: " << peak / 1024
            << " MiB (VmHWM reset: " << (hwm_reset ? "yes" : "no") << ")\n";
#if !defined(__SANITIZE_ADDRESS__)
  // Holding the file in memory even once for one download would pass this bound. Not under
  // AddressSanitizer: its quarantine keeps every freed piece resident, streamed or not.
  const std::uint64_t growth_kib = peak > *baseline ? peak - *baseline : 0;
  EXPECT_LT(growth_kib * 1024, kSize);
#endif
  EXPECT_EQ(d.get("/api/health", false).status, 200u);
}

}  // namespace
}  // namespace kestovan::e2e
