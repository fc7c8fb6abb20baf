#pragma once
// The builders of the adapter table's rows, one per platform adapter in this build.

#include "kestovan/channels/adapters/adapter_table.hpp"

namespace kestovan::channels {

std::optional<BuiltAdapter> build_webhook_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_telegram_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_signal_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_matrix_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_rocketchat_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_zulip_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_nextcloud_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_keybase_adapter(const types::ChannelsConfig& channels, const TokenReader& read);
std::optional<BuiltAdapter> build_twist_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

}  // namespace kestovan::channels
