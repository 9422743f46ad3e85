#include "projects/git.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "platform/process.hpp"

namespace tessellar::projects {

std::expected<GitOutput, std::string> run_git(const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd,
                                              std::chrono::milliseconds timeout) {
  platform::ProcessRequest request;
  request.argv.reserve(args.size() + 1);
  request.argv.emplace_back("git");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = cwd;
  request.timeout = timeout;
  auto ran = platform::run_process(request);
  if (!ran) return std::unexpected(ran.error());
  GitOutput output;
  output.exit_code = ran->timed_out ? -1 : ran->exit_code;
  output.timed_out = ran->timed_out;
  output.stdout_text = std::move(ran->stdout_text);
  output.stderr_text = std::move(ran->stderr_text);
  return output;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    if (c < 0) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(bytes.data() + start, static_cast<std::size_t>(offset - start));
    }
  }
  return text;
}

}  // namespace tessellar::projects
