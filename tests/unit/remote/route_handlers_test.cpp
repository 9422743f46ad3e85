// Every row of the remote route table has one handler, named by exactly one family, and no family names a handler
// that no row uses.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "remote/remote_api.hpp"

namespace {

using namespace tessellar::remote;

TEST(RemoteRouteHandlers, EveryRowHasOneHandlerAndEveryHandlerARow) {
  std::map<std::string, int> registered;
  for (auto family : {server_route_handlers(), task_route_handlers(), session_route_handlers(),
                      project_route_handlers()}) {
    for (const auto& named : family) {
      EXPECT_NE(named.handler, nullptr) << named.name;
      ++registered[std::string(named.name)];
    }
  }
  for (const auto& [name, count] : registered) EXPECT_EQ(count, 1) << name << " is named by " << count << " families";
  std::set<std::string> used;
  for (const auto& row : remote_route_table()) {
    used.insert(std::string(row.handler_name));
    EXPECT_NE(route_handler(row), nullptr) << row.method << " " << row.path << " (" << row.handler_name << ")";
  }
  for (const auto& [name, count] : registered) EXPECT_TRUE(used.contains(name)) << name << " serves no row";
}

}  // namespace
