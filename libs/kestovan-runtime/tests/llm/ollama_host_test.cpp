#include "kestovan/runtime/llm/ollama_host.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kestovan::runtime::llm {
namespace {

TEST(OllamaHost, RootAndHost) {
  EXPECT_EQ(ollama_root_url(" http://localhost:11434/v1/ "), "http://localhost:11434");
  EXPECT_EQ(ollama_root_url("http://h:1/v1/v1"), "http://h:1");
  EXPECT_EQ(ollama_root_url("   "), "");
  EXPECT_EQ(host_from_base_url("HTTP://LocalHost:11434/v1"), "localhost");
  EXPECT_EQ(host_from_base_url("http://[::1]:11434"), std::nullopt);
  EXPECT_EQ(host_from_base_url("https://user:secret@ollama.com/v1"), "ollama.com");
  EXPECT_EQ(host_from_base_url(""), std::nullopt);
}

TEST(OllamaHost, LocalAndCloud) {
  for (auto local :
       {"http://10.0.0.5:11434", "http://172.16.0.1", "http://192.168.1.20/v1", "http://169.254.1.1",
        "http://127.0.0.1:11434/v1", "http://ollama:11434", "http://box.local:11434", "", "http://[::1]:11434"})
    EXPECT_TRUE(is_ollama_local_host(local)) << local;
  for (auto remote : {"http://172.32.0.1", "http://8.8.8.8", "https://ollama.example.org", "https://ollama.com"})
    EXPECT_FALSE(is_ollama_local_host(remote)) << remote;
  EXPECT_TRUE(is_ollama_cloud_host("https://ollama.com/v1"));
  EXPECT_TRUE(is_ollama_cloud_host("https://api.ollama.com"));
  EXPECT_FALSE(is_ollama_cloud_host("https://notollama.com"));
  EXPECT_FALSE(is_ollama_cloud_host("https://ollama.com.evil.net"));
  EXPECT_TRUE(is_ollama_provider_id(" Ollama_Cloud "));
  EXPECT_FALSE(is_ollama_provider_id("ollama-local"));
  EXPECT_TRUE(is_ollama_cloud_provider_id("OLLAMA-CLOUD"));
  EXPECT_FALSE(is_ollama_cloud_provider_id("ollama"));
}

TEST(OllamaHost, KeyResolution) {
  test::EnvGuard env("OLLAMA_API_KEY", "env-key");
  EXPECT_EQ(resolve_ollama_api_key("ollama", "http://localhost:11434/v1", std::nullopt), "");
  EXPECT_EQ(resolve_ollama_api_key("ollama-cloud", "", std::nullopt), "env-key");
  EXPECT_EQ(resolve_ollama_api_key("ollama", "https://ollama.com/v1", std::nullopt), "env-key");
  EXPECT_EQ(resolve_ollama_api_key("ollama", "https://gpu.example.org", std::nullopt), "");  // never the env key
  EXPECT_EQ(resolve_ollama_api_key("ollama", "https://gpu.example.org", "  mine  "), "mine");
  EXPECT_EQ(resolve_ollama_api_key("ollama-cloud", "", "ollama-local"), "");
  test::EnvGuard placeholder("OLLAMA_API_KEY", "ollama-local");
  EXPECT_EQ(resolve_ollama_api_key("ollama-cloud", "", std::nullopt), "");
}

}  // namespace
}  // namespace kestovan::runtime::llm
