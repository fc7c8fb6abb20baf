#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/kernel/pairing.hpp"
#include "support/values.hpp"

namespace kestovan::kernel {
namespace {

using nlohmann::json;

json good_row() {
  return {{"device_id", "phone-1"},
          {"display_name", "Phone"},
          {"platform", "ios"},
          {"paired_at", "2025-03-01T10:00:00+02:00"},
          {"last_seen", "2025-03-02T00:00:00Z"},
          {"push_token", "tok"},
          {"extra", 1}};
}

TEST(PairedDeviceRow, DecodesOnlyRowsThatMeetTheRule) {
  auto d = paired_device_from_row(good_row());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (PairedDevice{"phone-1", "Phone", "ios", test::timestamp("2025-03-01T08:00:00Z"),
                              test::timestamp("2025-03-02T00:00:00Z"), "tok"}));

  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool kept;
    std::optional<std::string> push_token;
  };
  const std::vector<Case> cases = {
      {"null push token", [](json& r) { r["push_token"] = nullptr; }, true, std::nullopt},
      {"numeric push token", [](json& r) { r["push_token"] = 5; }, true, std::nullopt},
      {"no push token", [](json& r) { r.erase("push_token"); }, true, std::nullopt},
      {"time without offset", [](json& r) { r["last_seen"] = "2025-03-02T00:00:00"; }, false, {}},
      {"empty time", [](json& r) { r["paired_at"] = ""; }, false, {}},
      {"numeric device id", [](json& r) { r["device_id"] = 7; }, false, {}},
      {"missing platform", [](json& r) { r.erase("platform"); }, false, {}},
      {"key case differs",
       [](json& r) {
         r["Display_Name"] = r["display_name"];
         r.erase("display_name");
       },
       false,
       {}},
      {"array", [](json& r) { r = json::array({"phone-1"}); }, false, {}},
      {"string", [](json& r) { r = "phone-1"; }, false, {}},
  };
  for (const auto& c : cases) {
    auto row = good_row();
    c.change(row);
    auto got = paired_device_from_row(row);
    EXPECT_EQ(got.has_value(), c.kept) << c.what;
    if (got && c.kept) {
      EXPECT_EQ(got->push_token, c.push_token) << c.what;
    }
  }

  // A bad row drops out of the list; the others keep their order, duplicates included.
  auto second = good_row();
  second["display_name"] = "Later";
  auto rows = std::vector<json>{good_row(), json{{"device_id", 1}}, second};
  auto devices = paired_devices_from_rows(rows);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].display_name, "Later");
}

}  // namespace
}  // namespace kestovan::kernel
