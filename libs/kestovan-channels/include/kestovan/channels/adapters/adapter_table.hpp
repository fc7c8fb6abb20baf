#pragma once
// The one table of chat platforms the bridge can build adapters for, in start order. Each
// row names the platform's key in the `channels` section and, when this build has an
// adapter for it, the builder that turns the platform's record into a ready (unstarted)
// adapter. Adding a platform means writing its adapter and filling its row; nothing else.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/channels/bridge/adapter.hpp"
#include "kestovan/types/config/channels.hpp"

namespace kestovan::channels {

// Resolves one credential: the record's `_env` field value and a label for the log lines.
// Nothing when the platform must be skipped (the reader has said why).
using TokenReader = std::function<std::optional<std::string>(const std::string& env_field, std::string_view label)>;

struct BuiltAdapter {
  std::shared_ptr<ChannelAdapter> adapter;
  std::optional<std::string> default_agent;
};

// Builds the adapter of a present record; nothing when a required value is missing (the
// builder or the token reader has logged why).
using AdapterBuilder = std::optional<BuiltAdapter> (*)(const types::ChannelsConfig& channels, const TokenReader& read);

struct AdapterRow {
  std::string_view key;   // the record's key, e.g. "telegram"
  std::string_view name;  // the platform as log lines name it
  bool (*present)(const types::ChannelsConfig& channels);
  AdapterBuilder build;  // null: no adapter for this platform in this build
};

// The 43 rows, in start order.
std::span<const AdapterRow> adapter_table();

// Every present platform's adapter, in table order. A present platform without an adapter
// in this build logs "<platform> channel: not available in this build" and starts nothing.
std::vector<BuiltAdapter> build_adapters(const types::ChannelsConfig& channels, const TokenReader& read);

}  // namespace kestovan::channels
