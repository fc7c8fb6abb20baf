// MCP tool calls through our client against the official SDK's stdio server, beside bare
// JSON-RPC lines written to and read from a second child of the same server, in one run. The
// client's round trip should reach at least 80% of the bare rate. CPU is the whole process's
// (the client's reader thread included); the server's own time is the same on both sides.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/runtime/mcp/mcp.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = kestovan::runtime::mcp;
namespace base = kestovan::base;

const fs::path kServer = fs::path(KESTOVAN_E2E_DIR) / "clients/mcp_tool_server.mjs";

struct ClientRig {
  boost::asio::io_context io;
  std::shared_ptr<mcp::McpClientConnection> conn;
  ClientRig() {
    mcp::McpServerConfig c;
    c.name = "bench";
    c.transport = mcp::StdioTransport{"node", {kServer.string()}};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto made = co_await mcp::McpClientConnection::connect(c);
          if (made) conn = std::move(*made);
        },
        boost::asio::detached);
    io.run();
    if (!conn) throw std::runtime_error("MCP bench server did not start (npm packages of tests/e2e installed?)");
  }
};

// The same server driven by hand: one request line out, one reply line back.
struct BareRig {
  std::optional<base::ChildProcess> child;
  base::UniqueFd in, out;
  std::string buffer;
  long next_id = 0;
  BareRig() {
    base::ChildSpec plan{.program = "node", .args = {kServer.string()}, .env = base::current_environment()};
    plan.stdin_mode = base::ChildStdio::Pipe;
    plan.stderr_mode = base::ChildStdio::Null;
    auto spawned = base::ChildProcess::spawn(plan);
    if (!spawned) throw std::runtime_error("cannot start node");
    child.emplace(std::move(*spawned));
    in = child->take_stdin();
    out = child->take_stdout();
    roundtrip(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(in.get(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  std::string roundtrip(const std::string& line) {
    send(line);
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string reply = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return reply;
      }
      char chunk[8192];
      const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("read");
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

void BM_McpClientCallTool(benchmark::State& state) {
  auto& rig = kestovan::bench::shared_rig<ClientRig>();
  const double cpu0 = kestovan::bench::process_cpu_us();
  for (auto _ : state) {
    rig.io.restart();
    std::string answer;
    boost::asio::co_spawn(
        rig.io,
        [&]() -> boost::asio::awaitable<void> {
          nlohmann::json args = nlohmann::json::object();
          args["text"] = "x";
          auto r = co_await rig.conn->call_tool("mcp_bench_echo", std::move(args));
          answer = r ? *r : r.error();
        },
        boost::asio::detached);
    rig.io.run();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["cpu_us_per_call"] =
      benchmark::Counter((kestovan::bench::process_cpu_us() - cpu0) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpClientCallTool)->UseRealTime();

void BM_BareJsonRpcLines(benchmark::State& state) {
  auto& rig = kestovan::bench::shared_rig<BareRig>();
  const double cpu0 = kestovan::bench::process_cpu_us();
  for (auto _ : state) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++rig.next_id) +
                             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})";
    auto reply = nlohmann::json::parse(rig.roundtrip(line));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["cpu_us_per_call"] =
      benchmark::Counter((kestovan::bench::process_cpu_us() - cpu0) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareJsonRpcLines)->UseRealTime();

}  // namespace

KESTOVAN_BENCHMARK_MAIN()
