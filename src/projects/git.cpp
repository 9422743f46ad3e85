#include "projects/git.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "platform/process.hpp"

namespace tessellar::projects {

namespace {

core::Outcome<GitOutput> run_git_with(const std::vector<std::string>& args,
                                      const std::optional<std::filesystem::path>& cwd,
                                      std::chrono::milliseconds timeout, std::optional<std::vector<std::string>> env) {
  platform::ProcessRequest request;
  request.env = std::move(env);
  request.argv.reserve(args.size() + 1);
  request.argv.emplace_back("git");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = cwd;
  request.timeout = timeout;
  auto ran = TESSELLAR_TRY(platform::run_process(request));
  GitOutput output;
  output.exit_code = ran.timed_out ? -1 : ran.exit_code;
  output.timed_out = ran.timed_out;
  output.stdout_text = std::move(ran.stdout_text);
  output.stderr_text = std::move(ran.stderr_text);
  return output;
}

}  // namespace

core::Outcome<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                                 std::chrono::milliseconds timeout) {
  return run_git_with(args, cwd, timeout, std::nullopt);
}

core::Outcome<GitOutput> run_git_clone(const std::string& source, const std::string& destination,
                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> env;
  for (auto& entry : platform::current_environment()) {
    if (!entry.starts_with("GIT_ALLOW_PROTOCOL=")) env.push_back(std::move(entry));
  }
  env.emplace_back("GIT_ALLOW_PROTOCOL=file:git:https:ssh");
  return run_git_with({"clone", "--", source, destination}, std::nullopt, timeout, std::move(env));
}

const std::vector<std::string>& neutral_diff_flags() {
  static const std::vector<std::string> flags{"--no-color",    "--no-ext-diff",   "--no-textconv",
                                              "--no-relative", "--src-prefix=a/", "--dst-prefix=b/"};
  return flags;
}

core::Outcome<GitOutput> run_git_in(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
  std::vector<std::string> full{"-c", "core.quotePath=false",      "-c", "color.ui=false",  "-c", "diff.noprefix=false",
                                "-c", "diff.mnemonicPrefix=false", "-C", directory.string()};
  full.insert(full.end(), args.begin(), args.end());
  return run_git(full, std::nullopt, timeout);
}

std::vector<std::string> with_refs(std::vector<std::string> args, const std::vector<std::string>& refs) {
  args.emplace_back("--end-of-options");
  args.insert(args.end(), refs.begin(), refs.end());
  return args;
}

std::string unquote_git_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  const std::string_view body = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out.push_back(body[i]);
      continue;
    }
    const char c = body[++i];
    if (c >= '0' && c <= '7') {
      int value = 0;
      std::size_t digits = 0;
      while (digits < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7') {
        value = value * 8 + (body[i] - '0');
        ++i;
        ++digits;
      }
      --i;
      out.push_back(static_cast<char>(value));
      continue;
    }
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<std::size_t> quoted_git_path_length(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::nullopt;
}

}  // namespace tessellar::projects
