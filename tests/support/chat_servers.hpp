#pragma once
// Servers Debian ships, set up in a temp folder for the chat channels' tests: dovecot (IMAP
// over TLS on a maildir), an aiosmtpd sink (STARTTLS or implicit TLS), ngircd (plain and
// TLS) with a python3-irc user, mosquitto with a password file, and murmurd (Mumble).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/local_server.hpp"

namespace kestovan::test {

namespace fs = std::filesystem;

class DovecotServer {
 public:
  DovecotServer(const fs::path& dir, const TestCertificate& cert, const std::string& user, const std::string& password)
      : dir_(dir / "dovecot"), port_(free_loopback_port()) {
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
         // No auth penalty: a refused login would otherwise hold the login process back for
         // seconds, and the server's stop waits for it.
         << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
         << "service stats {\n  unix_listener stats-reader {\n    mode = 0666\n  }\n"
         << "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
    conf.close();
    process_ = std::make_unique<ServerProcess>(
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
  std::unique_ptr<ServerProcess> process_;
};

class SmtpSink {
 public:
  SmtpSink(const fs::path& dir, const TestCertificate& cert, bool implicit_tls, const std::string& user,
           const std::string& password)
      : out_(dir / (implicit_tls ? "smtps-out" : "smtp-out")), port_(free_loopback_port()) {
    const std::string script = (support_servers_dir() / "smtp_sink.py").string();
    process_ = std::make_unique<ServerProcess>(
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
  std::unique_ptr<ServerProcess> process_;
};

class IrcServer {
 public:
  // With `password`, every client must log in with it (PASS).
  IrcServer(const std::filesystem::path& dir, const TestCertificate& cert, const std::string& password = {})
      : plain_(free_loopback_port()), tls_(free_loopback_port()) {
    namespace fs = std::filesystem;
    const auto d = dir / "ngircd";
    fs::create_directories(d);
    // The daemon may read its key after dropping root.
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(cert.key, fs::perms::others_read, fs::perm_options::add);
    std::ofstream(d / "ngircd.conf") << "[Global]\nName = irc.test\nInfo = test server\nListen = 127.0.0.1\nPorts = "
                                     << plain_ << "\nPidFile = " << (d / "ngircd.pid").string()
                                     << "\nMotdPhrase = hello\n" << (password.empty() ? "" : "Password = " + password + "\n") << "[Options]\nPAM = no\nDNS = no\nIdent = no\n"
                                     << "[SSL]\nCertFile = " << cert.cert.string()
                                     << "\nKeyFile = " << cert.key.string() << "\nPorts = " << tls_ << "\n";
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/sbin/ngircd", "-n", "-f", (d / "ngircd.conf").string()}, d / "out.log");
  }
  bool ready() const { return process_->wait_for_port(plain_) && process_->wait_for_port(tls_); }
  std::uint16_t plain_port() const { return plain_; }
  std::uint16_t tls_port() const { return tls_; }

 private:
  std::uint16_t plain_;
  std::uint16_t tls_;
  std::unique_ptr<ServerProcess> process_;
};

// Runs the python3-irc user on its own thread: it waits for `bot` in `channel`, says
// `message` and ends with the bot's answer containing `expected` (empty when none came).
inline std::future<std::string> irc_user(std::uint16_t port, std::string nick, std::string channel, std::string bot,
                                         std::string message, std::string expected) {
  return std::async(std::launch::async, [=] {
    const std::string script = (support_servers_dir() / "irc_user.py").string();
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

// mosquitto with a password file on a loopback port; its command-line clients play the
// other side.
class MosquittoServer {
 public:
  MosquittoServer(const fs::path& dir, const std::string& user, const std::string& password)
      : dir_(dir / "mosquitto"), port_(free_loopback_port()), user_(user), password_(password) {
    fs::create_directories(dir_);
    const auto passwd = (dir_ / "passwd").string();
    std::system(
        ("/usr/bin/mosquitto_passwd -b -c '" + passwd + "' '" + user + "' '" + password + "' >/dev/null 2>&1").c_str());
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous false\npassword_file " << passwd
         << "\npersistence false\n";
    // Keeps the password file readable: as root the broker would otherwise drop to its own user.
    if (::geteuid() == 0) conf << "user root\n";
    conf.close();
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "out.log");
  }
  bool ready() const { return process_->wait_for_port(port_); }
  std::uint16_t port() const { return port_; }

  // mosquitto_pub at QoS 1; true when it succeeded.
  bool publish(const std::string& topic, const std::string& message, bool retain = false) const {
    const std::string cmd = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -u '" + user_ +
                            "' -P '" + password_ + "' -q 1 -t '" + topic + "' -m '" + message + "'" +
                            (retain ? " -r" : "");
    return std::system(cmd.c_str()) == 0;
  }

  // A mosquitto_sub on `topic`, returned once the broker acknowledged its subscription; the
  // future gives the next `count` messages, one per line.
  std::future<std::string> subscribe(const std::string& topic, int count, int wait_secs = 60) const {
    const std::string cmd = "/usr/bin/mosquitto_sub -d -h 127.0.0.1 -p " + std::to_string(port_) + " -u '" + user_ +
                            "' -P '" + password_ + "' -t '" + topic + "' -C " + std::to_string(count) + " -W " +
                            std::to_string(wait_secs);
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[8192];
    while (p && std::fgets(line, sizeof line, p)) {
      if (std::string_view(line).find("SUBACK") != std::string_view::npos) break;
    }
    return std::async(std::launch::async, [p] {
      std::string out;
      if (!p) return out;
      char buf[8192];
      while (std::fgets(buf, sizeof buf, p)) {
        std::string_view l(buf);
        // mosquitto_sub -d writes its own debug lines beside the messages.
        if (!l.starts_with("Client ") && !l.starts_with("Subscribed (mid") && !l.starts_with("Timed out")) out += l;
      }
      ::pclose(p);
      return out;
    });
  }

 private:
  fs::path dir_;
  std::uint16_t port_;
  std::string user_;
  std::string password_;
  std::unique_ptr<ServerProcess> process_;
};

// murmurd, the Mumble server, on a loopback port with the test certificate; its database
// lives in the temp folder.
class MumbleServer {
 public:
  MumbleServer(const fs::path& dir, const TestCertificate& cert) {
    const auto d = dir / "murmur";
    fs::create_directories(d);
    // Started as root, murmurd drops to its own user, which then writes its database here.
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(d, fs::perms::all, fs::perm_options::add);
    fs::permissions(cert.key, fs::perms::others_read, fs::perm_options::add);
    // The port is free when chosen but can be taken by another test before murmurd binds it;
    // murmurd then keeps running without listening, so a server that never listens is started
    // again on another port.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      if (process_) process_->stop();
      port_ = free_loopback_port();
      std::ofstream(d / "murmur.ini") << "database=" << (d / "murmur.sqlite").string() << "\nhost=127.0.0.1\nport="
                                      << port_ << "\nsslCert=" << cert.cert.string()
                                      << "\nsslKey=" << cert.key.string() << "\nlogfile=" << (d / "murmur.log").string()
                                      << "\nwelcometext=\nusers=20\nice=\n";
      process_ = std::make_unique<ServerProcess>(
          std::vector<std::string>{"/usr/sbin/murmurd", "-fg", "-ini", (d / "murmur.ini").string()}, d / "out.log");
      ready_ = process_->wait_for_port(port_);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace kestovan::test

