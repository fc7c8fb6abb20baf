#pragma once
// Dovecot (IMAP over TLS on a maildir) and an aiosmtpd sink (STARTTLS or implicit TLS) in a
// temp folder, for the e-mail channel's tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/local_server.hpp"

namespace kestovan::channels::testing {

namespace fs = std::filesystem;

class DovecotServer {
 public:
  DovecotServer(const fs::path& dir, const kestovan::test::TestCertificate& cert, const std::string& user,
                const std::string& password)
      : dir_(dir / "dovecot"), port_(kestovan::test::free_loopback_port()) {
    fs::create_directories(dir_ / "run");
    maildir_ = dir_ / "home" / user / "Maildir";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir_ / sub);
    std::ofstream(dir_ / "passwd") << user << ":{PLAIN}" << password << "\n";
    // As root the mail belongs to the system's "mail" user (dovecot refuses uid 0); otherwise
    // to whoever runs the tests.
    const bool root = ::geteuid() == 0;
    const std::string mail_user =
        root ? "uid=mail gid=mail" : "uid=" + std::to_string(::geteuid()) + " gid=" + std::to_string(::getegid());
    if (root) {
      // Dovecot's own users walk through the temp folder to the password file and the mail.
      for (const auto& p : {dir, dir_}) {
        fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
      }
      fs::permissions(dir_ / "passwd", fs::perms::others_read, fs::perm_options::add);
      std::system(("chown -R mail:mail '" + (dir_ / "home").string() + "'").c_str());
    }
    const auto d = dir_.string();
    std::ofstream conf(dir_ / "dovecot.conf");
    conf << "base_dir = " << d << "/run\nstate_dir = " << d << "/run\nlog_path = " << d << "/dovecot.log\n"
         << "protocols = imap\nlisten = 127.0.0.1\nssl = required\n"
         << "ssl_cert = <" << cert.cert.string() << "\nssl_key = <" << cert.key.string() << "\n"
         << "auth_mechanisms = plain login\nauth_failure_delay = 0\nfirst_valid_uid = 1\n"
         << (root ? "default_internal_user = dovecot\ndefault_login_user = dovenull\n"
                  : "default_internal_user = " + std::string(::getlogin() ? ::getlogin() : "nobody") + "\n")
         << "mail_location = maildir:" << d << "/home/%u/Maildir\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << d << "/passwd\n}\n"
         << "userdb {\n  driver = static\n  args = " << mail_user << " home=" << d << "/home/%u\n}\n"
         << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n    port = "
         << port_ << "\n    ssl = yes\n  }\n}\n"
         << "service stats {\n  unix_listener stats-reader {\n    mode = 0666\n  }\n"
         << "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
    conf.close();
    process_ = std::make_unique<kestovan::test::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", (dir_ / "dovecot.conf").string()}, dir_ / "out.log");
  }

  bool ready() const { return process_->wait_for_port(port_); }
  std::uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(dir_ / "dovecot.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Drops a message into the mailbox as unseen mail.
  void deliver(const std::string& raw) {
    const auto name = std::to_string(++count_) + ".kestovan-test." + std::to_string(::getpid());
    std::ofstream(maildir_ / "tmp" / name) << raw;
    fs::rename(maildir_ / "tmp" / name, maildir_ / "new" / name);
  }
  // Files in cur/ whose flags include S (seen).
  std::size_t seen_count() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(maildir_ / "cur")) {
      const auto name = e.path().filename().string();
      auto info = name.find(":2,");
      if (info != std::string::npos && name.find('S', info) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  fs::path dir_;
  fs::path maildir_;
  std::uint16_t port_;
  int count_ = 0;
  std::unique_ptr<kestovan::test::ServerProcess> process_;
};

class SmtpSink {
 public:
  SmtpSink(const fs::path& dir, const kestovan::test::TestCertificate& cert, bool implicit_tls, const std::string& user,
           const std::string& password)
      : out_(dir / (implicit_tls ? "smtps-out" : "smtp-out")), port_(kestovan::test::free_loopback_port()) {
    const std::string script = std::string(KESTOVAN_TEST_DATA_DIR) + "/../../../tests/support/servers/smtp_sink.py";
    process_ = std::make_unique<kestovan::test::ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, std::to_string(port_), cert.cert.string(),
                                 cert.key.string(), implicit_tls ? "implicit" : "starttls", user, password,
                                 out_.string()},
        dir / (implicit_tls ? "smtps.log" : "smtp.log"));
  }
  bool ready() const { return process_->wait_for_port(port_); }
  std::uint16_t port() const { return port_; }
  // The n-th accepted message (1-based), waiting for it up to the limit; empty when none.
  std::string message(int n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto file = out_ / (std::to_string(n) + ".eml");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the sink renames it in when complete
    }
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path out_;
  std::uint16_t port_;
  std::unique_ptr<kestovan::test::ServerProcess> process_;
};

}  // namespace kestovan::channels::testing
