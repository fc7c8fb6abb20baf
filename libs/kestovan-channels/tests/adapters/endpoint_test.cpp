#include "kestovan/channels/adapters/endpoint.hpp"

#include <gtest/gtest.h>

#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::channels {
namespace {

TEST(PlatformEndpoint, TheVariableReplacesTheOriginAndKeepsPathAndQuery) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: unset
    const char* fixed;
    const char* expected;
  };
  const Case cases[] = {
      {"endpoint_a", nullptr, "https://api.example.com/v9/gateway", "https://api.example.com/v9/gateway"},
      {"endpoint_b", "http://127.0.0.1:4100", "https://api.example.com/v9/gateway?x=1",
       "http://127.0.0.1:4100/v9/gateway?x=1"},
      {"endpoint_c", "http://127.0.0.1:4100/ignored/", "https://api.example.com/v2/send",
       "http://127.0.0.1:4100/v2/send"},
      {"endpoint_d", "http://127.0.0.1:4100", "wss://gateway.example.com/?v=10", "ws://127.0.0.1:4100/?v=10"},
      {"endpoint_e", "https://proxy.local:8443", "wss://gateway.example.com/ws", "wss://proxy.local:8443/ws"},
      {"endpoint_f", "   ", "https://api.example.com/x", "https://api.example.com/x"},
      {"endpoint_g", "127.0.0.1:9", "https://api.example.com", "https://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    if (c.value) types::publish_process_env(endpoint_override_variable(c.key), c.value);
    EXPECT_EQ(platform_endpoint(c.key, c.fixed), c.expected) << c.key;
  }
}

TEST(PlatformEndpoint, TheVariableIsNamedAfterTheUpperCasedKey) {
  EXPECT_EQ(endpoint_override_variable("discord"), "KESTOVAN_DISCORD_API_URL");
  EXPECT_EQ(endpoint_override_variable("dingtalk_stream"), "KESTOVAN_DINGTALK_STREAM_API_URL");
}

}  // namespace
}  // namespace kestovan::channels
