#pragma once
// ngircd on two loopback ports (plain and TLS) in a temp folder, and a python3-irc user who
// talks to the bot in a channel.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "support/local_server.hpp"

namespace kestovan::channels::testing {

class IrcServer {
 public:
  IrcServer(const std::filesystem::path& dir, const kestovan::test::TestCertificate& cert)
      : plain_(kestovan::test::free_loopback_port()), tls_(kestovan::test::free_loopback_port()) {
    namespace fs = std::filesystem;
    const auto d = dir / "ngircd";
    fs::create_directories(d);
    // The daemon may read its key after dropping root.
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(cert.key, fs::perms::others_read, fs::perm_options::add);
    std::ofstream(d / "ngircd.conf") << "[Global]\nName = irc.test\nInfo = test server\nListen = 127.0.0.1\nPorts = "
                                     << plain_ << "\nPidFile = " << (d / "ngircd.pid").string()
                                     << "\nMotdPhrase = hello\n[Options]\nPAM = no\nDNS = no\nIdent = no\n"
                                     << "[SSL]\nCertFile = " << cert.cert.string()
                                     << "\nKeyFile = " << cert.key.string() << "\nPorts = " << tls_ << "\n";
    process_ = std::make_unique<kestovan::test::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/ngircd", "-n", "-f", (d / "ngircd.conf").string()}, d / "out.log");
  }
  bool ready() const { return process_->wait_for_port(plain_) && process_->wait_for_port(tls_); }
  std::uint16_t plain_port() const { return plain_; }
  std::uint16_t tls_port() const { return tls_; }

 private:
  std::uint16_t plain_;
  std::uint16_t tls_;
  std::unique_ptr<kestovan::test::ServerProcess> process_;
};

// Runs the python3-irc user on its own thread: it waits for `bot` in `channel`, says
// `message` and ends with the bot's answer containing `expected` (empty when none came).
inline std::future<std::string> irc_user(std::uint16_t port, std::string nick, std::string channel, std::string bot,
                                         std::string message, std::string expected) {
  return std::async(std::launch::async, [=] {
    const std::string script = std::string(KESTOVAN_TEST_DATA_DIR) + "/../../../tests/support/servers/irc_user.py";
    const std::string cmd = "/usr/bin/python3 '" + script + "' " + std::to_string(port) + " '" + nick + "' '" +
                            channel + "' '" + bot + "' '" + message + "' '" + expected + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  });
}

}  // namespace kestovan::channels::testing
