// The remote routes of the task family.
#include "remote/remote_api.hpp"

namespace tessellar::remote {

std::span<const NamedRouteHandler> task_route_handlers() { return {}; }

}  // namespace tessellar::remote
