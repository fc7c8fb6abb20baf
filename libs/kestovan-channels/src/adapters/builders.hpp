#pragma once
// The builders of the adapter table's rows, one per platform adapter in this build.

#include "kestovan/channels/adapters/adapter_table.hpp"

namespace kestovan::channels {

std::optional<BuiltAdapter> build_webhook_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

std::optional<BuiltAdapter> build_ntfy_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

std::optional<BuiltAdapter> build_xmpp_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

std::optional<BuiltAdapter> build_email_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

std::optional<BuiltAdapter> build_irc_adapter(const types::ChannelsConfig& channels, const TokenReader& read);

}  // namespace kestovan::channels
