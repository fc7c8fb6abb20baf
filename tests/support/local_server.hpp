#pragma once
// Real servers that Debian ships (mail, IRC, MQTT, Mumble), started by the tests that need
// them: free loopback ports, a certificate of our own for TLS, and a child process that is
// waited for on its port and stopped by its pid.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestovan::test {

// tests/support/servers: the small servers and clients written for the tests.
std::filesystem::path support_servers_dir();

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

struct TestCertificate {
  std::filesystem::path cert;  // PEM, also the file a client trusts (self-signed)
  std::filesystem::path key;
};
// A self-signed certificate for "localhost" and 127.0.0.1, made with `openssl req` in `dir`.
TestCertificate make_test_certificate(const std::filesystem::path& dir);

class ServerProcess {
 public:
  // Starts argv[0] (a full path) with its output in `log_file`.
  ServerProcess(std::vector<std::string> argv, std::filesystem::path log_file);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once a TCP connection to 127.0.0.1:port succeeds within `limit`, false when the
  // process ended or the time ran out.
  bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // SIGTERM, then waits for the process; SIGKILL when it does not go.
  void stop();
  // What the server wrote so far.
  std::string log() const;

 private:
  pid_t pid_ = 0;
  std::filesystem::path log_file_;
};

}  // namespace kestovan::test
