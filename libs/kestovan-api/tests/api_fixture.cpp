#include "api_fixture.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/time.hpp"
#include "support/async.hpp"

namespace kestovan::api::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TestKernel::TestKernel(const std::filesystem::path& home) : registry_(home) {
  auto config = types::KernelConfig::defaults();
  config.home_dir = home;
  config.data_dir = home / "data";
  config_ = std::make_shared<types::KernelConfig>(std::move(config));
  std::filesystem::create_directories(home / "data");
  types::MemoryConfig memory_config;
  memory_config.max_connections = 4;  // enough for these tests, and quick to open
  auto opened = memory::MemorySubstrate::open(home / "data" / "duskwell.db", memory_config, 0.1f);
  if (!opened) throw std::runtime_error("memory substrate: " + opened.error().to_string());
  memory_ = *opened;
}

std::shared_ptr<const types::KernelConfig> TestKernel::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void TestKernel::set_config(types::KernelConfig config) {
  std::lock_guard lock(mu_);
  config_ = std::make_shared<types::KernelConfig>(std::move(config));
}

void TestKernel::edit_config(const std::function<void(types::KernelConfig&)>& fn) {
  auto copy = *config();
  fn(copy);
  set_config(std::move(copy));
}

void TestKernel::audit(std::string_view agent, AuditAction action, std::string_view detail, std::string_view outcome) {
  std::lock_guard lock(mu_);
  audits_.push_back({std::string(agent), action, std::string(detail), std::string(outcome)});
}

std::vector<AuditRecord> TestKernel::audits() const {
  std::lock_guard lock(mu_);
  return audits_;
}

std::optional<std::vector<SkillSummary>> TestKernel::installed_skills() const {
  std::lock_guard lock(mu_);
  return skills;
}

types::AgentId TestKernel::add_agent(std::string name, types::AgentState state) {
  types::AgentManifest m;
  m.name = name;
  auto id = types::AgentId::generate();
  auto entry = types::AgentEntry::spawned(id, name, std::move(m), types::SessionId::generate(), std::nullopt,
                                          base::Timestamp::now());
  entry.state = state;
  if (!registry_.register_agent(std::move(entry))) throw std::runtime_error("register_agent failed");
  return id;
}

ApiServer::ApiServer(std::shared_ptr<TestKernel> kernel, RouterOptions options, std::string listen,
                     std::uint16_t port) {
  auto bound = HttpServer::bind(io_.get_executor(), SocketAddress{asio::ip::make_address(listen), port});
  if (!bound) throw std::runtime_error("bind: " + bound.error().message());
  server_ = *bound;
  auto built =
      kestovan::test::spawn_future(io_, build_router(kernel, server_->local_address(), std::move(options)));
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  auto result = built.get();
  state_ = result.state;
  server_->start(result.router->service());
}

void ApiServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
}

ApiServer::~ApiServer() {
  stop();
  // Let the connections see their sockets closed, then end the threads.
  eventually([this] { return server_->connection_count() == 0; }, std::chrono::milliseconds(2000));
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

RouterOptions ApiTest::generous() {
  RouterOptions o;
  o.rate_limit.burst = 1'000'000;
  return o;
}

ApiServer& ApiTest::start(RouterOptions options, std::string listen) {
  server = std::make_unique<ApiServer>(kernel, std::move(options), std::move(listen));
  return *server;
}

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> ClientResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (base::ascii_iequals(k, name)) out.push_back(v);
  return out;
}

struct HttpClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

HttpClient::HttpClient(std::string host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // No receive time limit (see WsClient): the test runner's limit catches a silent server.
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address(host), port));
}

HttpClient::~HttpClient() = default;

void HttpClient::write(std::string_view bytes) { asio::write(impl_->socket, asio::buffer(bytes)); }

ClientResponse HttpClient::read_response(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(512 * 1024 * 1024);
  if (head) parser.skip(true);
  http::read(impl_->socket, impl_->buffer, parser);
  auto& msg = parser.get();
  ClientResponse out;
  out.status = msg.result_int();
  for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = msg.body();
  out.chunked = msg.chunked();
  return out;
}

ClientResponse HttpClient::raw(std::string_view bytes, bool head) {
  write(bytes);
  return read_response(head);
}

ClientResponse HttpClient::send(const ClientRequest& req) {
  std::string text = req.method + " " + req.target + " HTTP/1.1\r\nHost: localhost\r\n";
  bool has_length = false;
  for (const auto& [k, v] : req.headers) {
    text += k + ": " + v + "\r\n";
    if (base::ascii_iequals(k, "content-length") || base::ascii_iequals(k, "transfer-encoding")) has_length = true;
  }
  if (!has_length && (!req.body.empty() || req.method == "POST" || req.method == "PUT"))
    text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  text += "\r\n";
  text += req.body;
  return raw(text, req.method == "HEAD");
}

ClientResponse HttpClient::get(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  return send({"GET", std::move(target), std::move(headers), {}});
}

ClientResponse HttpClient::post_json(std::string target, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/json");
  return send({"POST", std::move(target), std::move(headers), std::move(body)});
}

std::string HttpClient::read_exact(std::size_t n) {
  std::string out;
  auto& buf = impl_->buffer;
  auto take = std::min(n, buf.size());
  out.append(static_cast<const char*>(buf.data().data()), take);
  buf.consume(take);
  if (out.size() < n) {
    std::string rest(n - out.size(), '\0');
    asio::read(impl_->socket, asio::buffer(rest));
    out += rest;
  }
  return out;
}

bool HttpClient::closed_by_peer(std::chrono::milliseconds wait) {
  // poll, not a timed recv: a pending signal must not read as "still open".
  const auto deadline = std::chrono::steady_clock::now() + wait;
  pollfd p{impl_->socket.native_handle(), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r > 0) break;
    if (r == 0 || errno != EINTR) return false;
  }
  char c;
  beast::error_code ec;
  auto n = impl_->socket.read_some(asio::buffer(&c, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

ClientResponse get(std::uint16_t port, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  HttpClient c("127.0.0.1", port);
  return c.get(std::move(target), std::move(headers));
}

std::string concrete_path(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out.push_back(pattern[i]);
      continue;
    }
    auto close = pattern.find('}', i);
    auto name = pattern.substr(i + 1, close - i - 1);
    out += name.starts_with('*') ? std::string("prov/model") : "p-" + std::string(name);
    i = close;
  }
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace kestovan::api::test
