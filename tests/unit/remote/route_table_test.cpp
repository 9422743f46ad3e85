// The route table against what uses it: every REST route the paired browser calls is a row, and no two rows' paths
// fit the same requests (so the order of the families cannot change which row serves one).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/text_pattern.hpp"
#include "fixtures/fixtures_dir.hpp"
#include "remote/remote_api.hpp"

namespace {

using namespace tessellar::remote;

std::string hosted_routes_source() {
  std::ifstream in(tessellar::testing::fixtures_dir() / ".." / ".." / "web" / "src" / "hosted" / "hostedRoutes.ts");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The method and path of every route the hosted binding names: route("METHOD /path", ...) and the lane helper's
// lane("step", ...) for POST /api/v1/tasks/:task_id/step.
std::set<std::string> hosted_routes(const std::string& source) {
  std::set<std::string> out;
  const tessellar::core::TextPattern route(R"re(\broute\("([A-Z]+ /api/v1[^"]*)")re");
  for (const auto& match : route.all_matches(source)) out.insert(match.groups[1]);
  const tessellar::core::TextPattern lane(R"re(\blane\("([^"]+)")re");
  for (const auto& match : lane.all_matches(source)) out.insert("POST /api/v1/tasks/:task_id/" + match.groups[1]);
  return out;
}

TEST(RemoteRouteTable, EveryHostedRouteIsARow) {
  const std::string source = hosted_routes_source();
  ASSERT_FALSE(source.empty()) << "web/src/hosted/hostedRoutes.ts not found";
  const auto hosted = hosted_routes(source);
  // The helper line itself builds no route; a count far below the file's shows the patterns stopped matching.
  ASSERT_GT(hosted.size(), 150u);
  std::set<std::string> rows;
  for (const auto& row : remote_route_table()) rows.insert(std::string(row.method) + " " + std::string(row.path));
  for (const auto& route : hosted) EXPECT_TRUE(rows.contains(route)) << route << " is no row of the route table";
}

TEST(RemoteRouteTable, NoTwoPathsFitTheSameRequests) {
  // A path's shape: its fixed segments as they stand, every parameter alike.
  std::set<std::string> shapes;
  std::set<std::string_view> paths;
  for (const auto& row : remote_route_table()) {
    if (!paths.insert(row.path).second) continue;
    const std::string shape = tessellar::core::TextPattern(":[a-z_]+").replace_all(row.path, ":");
    EXPECT_TRUE(shapes.insert(shape).second) << row.path << " fits the same requests as another path";
  }
}

}  // namespace
