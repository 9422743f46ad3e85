// The remote routes of the session family.
#include "remote/remote_api.hpp"

namespace tessellar::remote {

std::span<const NamedRouteHandler> session_route_handlers() { return {}; }

}  // namespace tessellar::remote
