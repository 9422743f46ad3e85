#pragma once
// Model discovery: which models Pi offers now, asked of a short-lived Pi process in a throw-away project, together
// with what the package sources of Pi's settings and the presence of Bun mean for that answer.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "pi/pi_rpc.hpp"
#include "pi/pi_runtime.hpp"
#include "records/pi.hpp"

namespace tessellar::pi {

struct PiAvailableModelsProbe {
  std::vector<records::SessionModel> models;
  records::PiPackageDiagnostics diagnostics;
};

core::Outcome<std::vector<records::SessionModel>> list_available_models_with_executable_and_agent_dir(
    const std::filesystem::path& agent_dir, std::chrono::milliseconds timeout = default_rpc_query_timeout);

std::string summarize_model_discovery_error(std::string_view error);

using ModelQuery = std::function<core::Outcome<std::vector<records::SessionModel>>(const std::filesystem::path&)>;

records::PiBunStatus detect_bun();
// The same for a runtime (none: not resolved) and a login shell PATH already read (none: the shell gave none).
records::PiBunStatus detect_bun_with(const std::optional<ResolvedPiRuntime>& runtime,
                                     const std::optional<std::string>& login_path);
core::Outcome<PiAvailableModelsProbe> resolve_available_models_with_query_and_bun(const ModelQuery& query,
                                                                                  const records::PiBunStatus& bun);

core::Outcome<void> maybe_push_packages_entry(std::vector<records::PiPackageSourceEntry>& sources,
                                              const std::filesystem::path& settings_path, std::string_view kind,
                                              std::string_view scope, bool active);
core::Outcome<void> copy_if_exists(const std::filesystem::path& source, const std::filesystem::path& target);
std::string format_active_source_sentence(const std::vector<records::PiPackageSourceEntry>& sources);

// A throw-away transcript (header and title line) for a one-shot query.
core::Outcome<std::filesystem::path> create_throwaway_session_file(const std::filesystem::path& cwd,
                                                                   const std::filesystem::path& sessions_dir,
                                                                   std::string_view title);

}  // namespace tessellar::pi
