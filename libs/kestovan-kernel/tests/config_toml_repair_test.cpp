#include "kestovan/kernel/config_toml_repair.hpp"

#include <gtest/gtest.h>

namespace kestovan::kernel {
namespace {

struct RepairCase {
  const char* name;
  const char* input;
  const char* expected;  // nullptr: comes back unchanged
};

TEST(ConfigTomlRepair, DropsOnlyStaleLinesRightAfterACompleteFirstEnvArray) {
  const RepairCase cases[] = {
      {"stale string and bracket removed",
       "[[mcp_servers]]\nname = \"plix\"\n  env = [\"A\", \"B\"]\n    \"B\",\n]\ntimeout_secs = 5\n",
       "[[mcp_servers]]\nname = \"plix\"\n  env = [\"A\", \"B\"]\ntimeout_secs = 5\n"},
      {"clean block untouched", "[[mcp_servers]]\nname = \"plix\"\nenv = [\"A\", \"B\"]\ntimeout_secs = 5\n", nullptr},
      {"multi-line array kept whole, stale line after it removed",
       "[[mcp_servers]]\nenv = [\n  \"A\",\n  \"B\"\n]\n]\nname = \"x\"\n",
       "[[mcp_servers]]\nenv = [\n  \"A\",\n  \"B\"\n]\nname = \"x\"\n"},
      {"no space around equals: not an env line", "[[mcp_servers]]\nenv=[\"A\"]\n\"A\",\n", nullptr},
      {"two spaces before equals: not an env line", "[[mcp_servers]]\nenv  = [\"A\"]\n\"A\",\n", nullptr},
      {"blank line ends the count", "[[mcp_servers]]\nenv = [\"A\"]\n\n\"A\",\n", nullptr},
      {"a lone quote is not stale", "[[mcp_servers]]\nenv = [\"A\"]\n\"\n]\n", nullptr},
      {"single quotes are not a JSON array", "[[mcp_servers]]\nenv = ['A']\n\"A\",\n", nullptr},
      {"trailing comma is not a JSON array", "[[mcp_servers]]\nenv = [\"A\",]\n]\n", nullptr},
      {"non-string element", "[[mcp_servers]]\nenv = [\"A\", 1]\n]\n", nullptr},
      {"text before the first block and no block", "name = \"x\"\n\"A\",\n]\n", nullptr},
      {"only the first env line of a block", "[[mcp_servers]]\nenv = [\"A\"]\nenv = [\"B\"]\n]\n", nullptr},
      {"a block runs past other tables until the next block",
       "[[mcp_servers]]\nname = \"a\"\n[memory]\nenv = [\"A\"]\n\"x\"\n[[mcp_servers]]\nenv = [\"B\"]\n]\n",
       "[[mcp_servers]]\nname = \"a\"\n[memory]\nenv = [\"A\"]\n[[mcp_servers]]\nenv = [\"B\"]\n"},
      {"no final line end stays without one", "[[mcp_servers]]\nenv = [\"A\"]\n]", "[[mcp_servers]]\nenv = [\"A\"]"},
      {"empty text", "", nullptr},
      {"CRLF comes back with LF", "a = 1\r\nb = 2\r\n", "a = 1\nb = 2\n"},
      {"a final empty line is dropped", "a = 1\n\n", "a = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.expected ? c.expected : c.input;
    const std::string once = repair_stale_mcp_env_continuations(c.input);
    EXPECT_EQ(once, expected);
    EXPECT_EQ(repair_stale_mcp_env_continuations(once), once);  // stable on the next run
  }
}

TEST(ConfigTomlRepair, BracketDepthCountsEveryBracket) {
  EXPECT_EQ(bracket_depth_delta("[[]]"), 0);
  EXPECT_EQ(bracket_depth_delta("["), 1);
  EXPECT_EQ(bracket_depth_delta("]]"), -2);
  EXPECT_EQ(bracket_depth_delta("\"[\" # ["), 2);  // strings and comments count too
  EXPECT_EQ(bracket_depth_delta("é[ü"), 1);
}

}  // namespace
}  // namespace kestovan::kernel
