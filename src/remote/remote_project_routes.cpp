// The remote routes of the project family.
#include "remote/remote_api.hpp"

namespace tessellar::remote {

std::span<const NamedRouteHandler> project_route_handlers() { return {}; }

}  // namespace tessellar::remote
