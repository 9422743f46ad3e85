#include "live/bridge_handoff.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "platform/files.hpp"

namespace tessellar::live {

core::Outcome<std::filesystem::path> write_bridge_handoff(const std::filesystem::path& storage_root,
                                                          const BridgeBinding& binding) {
  const auto dir = core::bridge_handoff_dir(storage_root);
  if (auto made = platform::ensure_private_dir(dir); !made)
    return core::with_context(made.error(), "Unable to hand the tool bridge to Pi");
  nlohmann::json document = {{"url", binding.url},
                             {"token", binding.token},
                             {"instanceId", binding.instance_id},
                             {"clientId", binding.client_id},
                             {"sessionId", binding.session_id},
                             {"authorization", nullptr}};
  if (binding.actor)
    document["authorization"] = {{"actorType", binding.actor->actor_type}, {"actorId", binding.actor->actor_id}};
  const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A name nobody can guess or reuse; created owner-only, so its content is never readable more widely.
  const auto path = dir / (core::generate_uuid_hex() + ".json");
  platform::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid())
    return core::failure(fmt::format("Unable to hand the tool bridge to Pi: {}", std::strerror(errno)));
  int error = platform::write_all(file.get(), text);
  if (!error) error = file.close();
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return core::failure(fmt::format("Unable to hand the tool bridge to Pi: {}", std::strerror(error)));
  }
  return path;
}

}  // namespace tessellar::live
