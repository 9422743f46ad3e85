// The web client turns off the capability of every operation whose command the table lacks, from the list it is
// built with. A command added to (or dropped from) the table without that list leaves the page offering an action
// that fails, or hiding one that works.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "commands/desktop_table.hpp"
#include "fixtures/fixtures_dir.hpp"
#include "json/tree_text.hpp"
#include "platform/files.hpp"

namespace tessellar::commands {
namespace {

TEST(WebLandedCommands, ListMatchesTheDesktopTable) {
  // Found from the fixtures folder at run time: a source path compiled in would differ in every checkout.
  const std::string path =
      (tessellar::testing::fixtures_dir() / "../../web/src/client/landed-commands.json").lexically_normal().string();
  const auto text = platform::read_file(path);
  ASSERT_TRUE(text) << text.error().text();
  const auto listed_json = tessellar::json::parse_tree(*text);
  const std::set<std::string> listed = listed_json.get<std::set<std::string>>();
  EXPECT_EQ(listed.size(), listed_json.size()) << "a command is listed twice in " << path;

  std::set<std::string> table;
  for (const auto& row : desktop_commands()) table.emplace(row.name);

  nlohmann::json expected = nlohmann::json::array();
  for (const auto& name : table) expected.push_back(name);
  EXPECT_EQ(listed, table) << "write this list to " << path << ":\n" << expected.dump(2);
}

}  // namespace
}  // namespace tessellar::commands
