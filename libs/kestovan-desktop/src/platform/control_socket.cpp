#include "platform/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kestovan::desktop {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

std::expected<int, std::string> connect_to(const fs::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.string().size() >= sizeof(addr.sun_path)) return std::unexpected(std::string("socket path too long"));
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::string e = errno_text();
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct ControlServer::Impl {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> readers;
  std::atomic<bool> stopping{false};
};

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::bind(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(std::string("control folder is not a private folder of this user"));
  const fs::path sock = dir / "control.sock";
  if (auto fd = connect_to(sock)) {
    ::close(*fd);
    return std::unexpected(std::string("another instance is running"));
  }
  ::unlink(sock.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.string().size() >= sizeof(addr.sun_path)) return std::unexpected(std::string("socket path too long"));
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text());
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (rc != 0 || ::chmod(sock.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    std::string e = errno_text();
    ::close(fd);
    return std::unexpected(e);
  }
  std::unique_ptr<ControlServer> out(new ControlServer());
  out->path_ = sock;
  out->impl_ = std::make_shared<Impl>();
  out->impl_->listen_fd = fd;
  if (::pipe2(out->impl_->wake, O_CLOEXEC) != 0) return std::unexpected(errno_text());
  return out;
}

void ControlServer::start(Handler handler) {
  auto impl = impl_;
  impl->acceptor = std::thread([impl, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{impl->listen_fd, POLLIN, 0}, {impl->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int conn = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lock(impl->mu);
      impl->readers.emplace_back([impl, conn, handler] {
        auto write_mu = std::make_shared<std::mutex>();
        auto pending = std::make_shared<std::atomic<int>>(0);
        std::string buf;
        char chunk[4096];
        for (;;) {
          ssize_t n = ::recv(conn, chunk, sizeof(chunk), 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          buf.append(chunk, static_cast<std::size_t>(n));
          for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            nlohmann::json req;
            try {
              req = nlohmann::json::parse(line);
            } catch (const std::exception& e) {
              std::lock_guard wl(*write_mu);
              write_all(conn, nlohmann::json{{"ok", false}, {"error", e.what()}}.dump() + "\n");
              continue;
            }
            ++*pending;
            handler(req, [conn, write_mu, pending](nlohmann::json answer) {
              std::lock_guard wl(*write_mu);
              write_all(conn, answer.dump() + "\n");
              --*pending;
            });
          }
        }
        // The connection's answers still owed are written before it closes.
        while (*pending > 0 && !impl->stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(conn);
      });
    }
  });
}

ControlServer::~ControlServer() {
  if (!impl_) return;
  impl_->stopping = true;
  if (impl_->wake[1] >= 0) (void)!::write(impl_->wake[1], "x", 1);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  ::unlink(path_.c_str());
  std::lock_guard lock(impl_->mu);
  for (auto& t : impl_->readers) t.detach();
}

std::expected<nlohmann::json, std::string> ControlServer::request(const fs::path& dir, const nlohmann::json& req) {
  auto fd = connect_to(dir / "control.sock");
  if (!fd) return std::unexpected(fd.error());
  if (!write_all(*fd, req.dump() + "\n")) {
    ::close(*fd);
    return std::unexpected(errno_text());
  }
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(*fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      ::close(*fd);
      try {
        return nlohmann::json::parse(buf.substr(0, nl));
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    }
  }
  ::close(*fd);
  return std::unexpected(std::string("the instance closed the connection"));
}

}  // namespace kestovan::desktop
