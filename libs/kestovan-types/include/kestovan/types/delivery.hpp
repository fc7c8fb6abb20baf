#pragma once
// The record of one outbound delivery to a chat platform, kept by the kernel's delivery
// tracker and served by the API.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"

namespace kestovan::types {

enum class DeliveryStatus : std::uint8_t { Sent, Delivered, Failed, BestEffort };

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::DeliveryStatus> {
  using E = types::DeliveryStatus;
  static constexpr std::array<EnumName<E>, 4> names = {{
      {E::Sent, "sent"},
      {E::Delivered, "delivered"},
      {E::Failed, "failed"},
      {E::BestEffort, "best_effort"},
  }};
};

}  // namespace kestovan::base

namespace kestovan::types {

struct DeliveryReceipt {
  std::string message_id;
  std::string channel;  // the channel key, such as "telegram"
  std::string recipient;
  DeliveryStatus status = DeliveryStatus::Sent;
  base::Timestamp timestamp;
  std::optional<std::string> error;

  friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
  static constexpr std::string_view record_name = "DeliveryReceipt";
  static constexpr auto fields = base::record_fields(
      base::field("message_id", &DeliveryReceipt::message_id), base::field("channel", &DeliveryReceipt::channel),
      base::field("recipient", &DeliveryReceipt::recipient), base::field("status", &DeliveryReceipt::status),
      base::field("timestamp", &DeliveryReceipt::timestamp), base::field("error", &DeliveryReceipt::error));
};

}  // namespace kestovan::types
