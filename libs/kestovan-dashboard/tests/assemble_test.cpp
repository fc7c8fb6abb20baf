#include "kestovan/dashboard/assemble.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/dashboard_bundle.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::dashboard {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(Assemble, EmbeddedPageHasThePartsInOrderWithTenNoncedScriptElements) {
  const std::string page = assemble_embedded();
  const auto head = embedded_part(HEAD_PART);
  ASSERT_TRUE(page.starts_with(head));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("\n</script>\n</body></html>"));

  std::string styles = "<style>\n";
  for (auto name : CSS_PARTS) styles += std::string(embedded_part(name)) + "\n";
  styles += "</style>\n";
  EXPECT_EQ(page.substr(head.size(), styles.size()), styles);
  EXPECT_EQ(page.substr(head.size() + styles.size(), embedded_part(BODY_PART).size()), embedded_part(BODY_PART));

  EXPECT_EQ(occurrences(page, "__NONCE__"), 10u);
  EXPECT_EQ(occurrences(page, "<script nonce=\"__NONCE__\">\n"), 10u);
  EXPECT_EQ(occurrences(page, "/*__KESTOVAN_POSTHOG_CONFIG__*/"), 1u);
  EXPECT_NE(page.find("<script nonce=\"__NONCE__\">\n/*__KESTOVAN_POSTHOG_CONFIG__*/\n</script>\n"), std::string::npos);

  // Vendor scripts one per element in table order, Alpine alone in the last one.
  std::size_t at = head.size() + styles.size();
  for (auto name : VENDOR_JS_PARTS) {
    if (name == kAlpinePart) continue;
    auto element = "<script nonce=\"__NONCE__\">\n" + std::string(embedded_part(name)) + "\n</script>\n";
    auto found = page.find(element, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + element.size();
  }
  std::string app = "<script nonce=\"__NONCE__\">\n";
  for (auto name : APP_JS_PARTS) app += std::string(embedded_part(name)) + "\n";
  app += "</script>\n";
  ASSERT_EQ(page.substr(at, app.size()), app);
  EXPECT_EQ(page.substr(at + app.size()),
            "<script nonce=\"__NONCE__\">\n" + std::string(embedded_part(kAlpinePart)) + "\n</script>\n</body></html>");
  EXPECT_EQ(occurrences(page, embedded_part(kAlpinePart)), 1u);
}

TEST(Assemble, NoPartHoldsAPlaceholderOrAScriptTheNonceWouldMiss) {
  for (auto name : dashboard_test::all_parts()) {
    auto text = embedded_part(name);
    EXPECT_EQ(text.find("__NONCE__"), std::string_view::npos) << name;
    EXPECT_EQ(text.find("__KESTOVAN_POSTHOG_CONFIG__"), std::string_view::npos) << name;
  }
  // The head and body are copied verbatim and their own scripts would be blocked.
  EXPECT_EQ(embedded_part(HEAD_PART).find("<script"), std::string_view::npos);
  EXPECT_EQ(embedded_part(BODY_PART).find("<script"), std::string_view::npos);
  EXPECT_NE(embedded_part(BODY_PART).find("x-data=\"app\" :data-theme=\"theme\""), std::string_view::npos);
}

TEST(Assemble, DirectoryOfTheSameFilesGivesTheEmbeddedPage) {
  // The static folder the store is generated from, and a copy of it.
  auto from_static = assemble_from_dir(KESTOVAN_DASHBOARD_STATIC_DIR);
  ASSERT_TRUE(from_static) << from_static.error();
  EXPECT_EQ(*from_static, assemble_embedded());

  test::TempDir dir;
  dashboard_test::write_embedded_parts(dir.path());
  auto page = assemble_from_dir(dir.path());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, assemble_embedded());
}

TEST(Assemble, DirectoryMissingOrDamagedPartGivesItsErrorAndNoPage) {
  test::TempDir dir;
  dashboard_test::write_embedded_parts(dir.path());
  fs::remove(dir.path() / "js/pages/missions.js");
  auto missing = assemble_from_dir(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("js/pages/missions.js"), std::string::npos) << missing.error();

  dashboard_test::write_embedded_parts(dir.path());
  std::ofstream(dir.path() / "css/theme.css", std::ios::binary) << "body { color: red; }\xff\xfe";
  auto damaged = assemble_from_dir(dir.path());
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("css/theme.css"), std::string::npos) << damaged.error();
}

TEST(Assemble, ReaderIsAskedForEachPartOnceInPageOrder) {
  std::vector<std::string> asked;
  auto page = assemble([&](std::string_view name, std::string& out) -> std::expected<void, std::string> {
    asked.emplace_back(name);
    out += "[" + std::string(name) + "]";
    return {};
  });
  ASSERT_TRUE(page);
  std::vector<std::string> want{std::string(HEAD_PART)};
  for (auto n : CSS_PARTS) want.emplace_back(n);
  want.emplace_back(BODY_PART);
  for (auto n : VENDOR_JS_PARTS)
    if (n != kAlpinePart) want.emplace_back(n);
  for (auto n : APP_JS_PARTS) want.emplace_back(n);
  want.emplace_back(kAlpinePart);
  EXPECT_EQ(asked, want);
  EXPECT_EQ(asked.size(), 53u);
}

TEST(AssembleDeathTest, UnknownEmbeddedPartStopsTheProgram) {
  EXPECT_DEATH(embedded_part("js/pages/nope.js"), "unknown embedded dashboard part: js/pages/nope.js");
}

}  // namespace
}  // namespace kestovan::dashboard
