#pragma once
// The hosted interface a paired browser loads from the remote API server: the entry page, the service worker and the
// hashed assets of the embedded web build, with ETag and single byte ranges.
#include <string>

#include "remote/remote_api.hpp"

namespace tessellar::remote::serving {

// The entry page marked as hosted, or empty when the web build holds none.
std::string load_index_page();

// The answer for a path outside /api/v1: an asset, the service worker, or the entry page for every client route.
RemoteAnswer hosted_answer(const RemoteRequest& request, const std::string& index_page);

}  // namespace tessellar::remote::serving
