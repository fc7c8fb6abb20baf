#include "kestovan/runtime/context/output_compress.hpp"

#include <gtest/gtest.h>

#include "plix/compression/compression.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::context {
namespace {

namespace pc = plix::compression;
using assistant_output_compress::apply_if_env;

std::string long_answer() {
  std::string out;
  for (int i = 0; i < 40; ++i) out += "Sentence " + std::to_string(i) + " of the answer tells a calm story. ";
  return out;
}

TEST(AssistantOutputCompress, FollowsTheEnvironmentSwitches) {
  const std::string answer = long_answer();
  const std::string balanced = pc::compress(answer, pc::EfficientMode::Balanced).text;
  const std::string aggressive = pc::compress(answer, pc::EfficientMode::Aggressive).text;
  ASSERT_NE(balanced, answer);
  ASSERT_NE(aggressive, balanced);

  struct Case {
    std::optional<std::string> on;
    std::optional<std::string> mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, answer},
      {"0", "aggressive", answer},
      {"yes", std::nullopt, balanced},
      {" TRUE ", std::nullopt, balanced},
      {"yes", "", answer},
      {"yes", "  max savings ", aggressive},
      {"on", "eco balanced", balanced},
      {"1", "off", answer},
      {"1", "something else", answer},
      {"1", "no compression, aggressive", answer},
  };
  for (const auto& c : cases) {
    test::EnvGuard on("PLIX_OUTPUT_COMPRESSION", c.on);
    test::EnvGuard mode("PLIX_OUTPUT_COMPRESSION_MODE", c.mode);
    EXPECT_EQ(apply_if_env(answer), c.expected) << c.on.value_or("<unset>") << " / " << c.mode.value_or("<unset>");
  }
}

TEST(AssistantOutputCompress, ShortAndBlankAnswersComeBackUnchanged) {
  test::EnvGuard on("PLIX_OUTPUT_COMPRESSION", "yes");
  test::EnvGuard mode("PLIX_OUTPUT_COMPRESSION_MODE", "aggressive");
  for (std::string s : {std::string(), std::string(" \n\t "), std::string("Short answer. Two sentences. Three."),
                        std::string(315, 'a')})
    EXPECT_EQ(apply_if_env(s), s);
  // Not valid UTF-8 in the switch counts as unset.
  test::EnvGuard bad("PLIX_OUTPUT_COMPRESSION", "\xff\xfe");
  EXPECT_EQ(apply_if_env(long_answer()), long_answer());
}

}  // namespace
}  // namespace kestovan::runtime::context
