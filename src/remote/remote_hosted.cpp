#include "remote/remote_hosted.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/url_text.hpp"
#include "platform/web_assets.hpp"
#include "webassets/web_asset_table.hpp"

namespace tessellar::remote::serving {

namespace {

constexpr std::string_view host_mode_marker = "<script>window.__TESSELLAR_HOST_MODE__ = \"hosted_web\";</script>";

const webassets::WebAsset* find_asset(std::string_view path) {
  const auto table = webassets::web_asset_table();
  const auto it =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const webassets::WebAsset& asset, std::string_view key) { return asset.path < key; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

// The file decoded, with the content type its name gives.
std::optional<platform::WebAssetAnswer> decoded_asset(std::string_view path) {
  if (!find_asset(path)) return std::nullopt;
  return platform::web_asset_for(path, false);
}

// The path decoded; none when it would leave its folder or holds a byte no file name has.
std::optional<std::string> safe_asset_path(std::string_view rest) {
  const std::string decoded = platform::percent_decode(rest);
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  std::string_view view = decoded;
  while (!view.empty()) {
    const auto slash = view.find('/');
    const auto segment = view.substr(0, slash);
    if (segment == ".." || segment == ".") return std::nullopt;
    if (slash == std::string_view::npos) break;
    view.remove_prefix(slash + 1);
  }
  return decoded;
}

std::string etag_of(const webassets::WebAsset& asset) {
  // FNV-1a over the stored bytes: the tag changes whenever the file does.
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < asset.brotli_size; ++i) {
    hash ^= asset.brotli[i];
    hash *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}-{}\"", hash, asset.size);
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" of one range; none for anything else (the whole file is sent).
struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;
  bool satisfiable = true;
};
std::optional<ByteRange> parse_range(std::string_view value, std::size_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view text) -> std::optional<std::size_t> {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  const auto start = value.substr(0, dash);
  const auto end = value.substr(dash + 1);
  ByteRange range;
  if (start.empty()) {
    const auto suffix = number(end);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return ByteRange{0, 0, false};
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return range;
  }
  const auto first = number(start);
  if (!first) return std::nullopt;
  if (*first >= size) return ByteRange{0, 0, false};
  range.first = *first;
  range.last = size - 1;
  if (!end.empty()) {
    const auto last = number(end);
    if (!last || *last < *first) return std::nullopt;
    range.last = std::min(*last, size - 1);
  }
  return range;
}

RemoteAnswer html_answer(const std::string& page) {
  RemoteAnswer answer;
  answer.content_type = "text/html; charset=utf-8";
  answer.body = page;
  answer.headers.emplace_back("Cache-Control", "no-cache");
  return answer;
}

RemoteAnswer asset_answer(const RemoteRequest& request, std::string_view rest) {
  if (request.method != "GET" && request.method != "HEAD") {
    RemoteAnswer refused;
    refused.status = 405;
    refused.headers.emplace_back("Allow", "GET,HEAD");
    return refused;
  }
  const auto path = safe_asset_path(rest);
  RemoteAnswer missing;
  missing.status = 404;
  if (!path) return missing;
  const std::string key = "/assets/" + *path;
  const auto* asset = find_asset(key);
  if (!asset) return missing;
  const std::string etag = etag_of(*asset);
  RemoteAnswer answer;
  answer.headers.emplace_back("ETag", etag);
  answer.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  if (const auto match = request.header("if-none-match"); match && (*match == etag || *match == "*")) {
    answer.status = 304;
    return answer;
  }
  auto file = decoded_asset(key);
  if (!file) return missing;
  answer.content_type = std::string(file->content_type);
  std::string* body = &file->body;
  if (const auto range_header = request.header("range")) {
    if (auto range = parse_range(*range_header, body->size())) {
      if (!range->satisfiable) {
        RemoteAnswer refused;
        refused.status = 416;
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", body->size()));
        return refused;
      }
      answer.status = 206;
      answer.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", range->first, range->last, body->size()));
      answer.body = body->substr(range->first, range->last - range->first + 1);
      return answer;
    }
  }
  answer.body = std::move(*body);
  return answer;
}

// One embedded file whole, in its own type unless `type` names another; 404 when the build has none.
RemoteAnswer embedded_file(std::string_view key, std::optional<std::string_view> type) {
  auto file = decoded_asset(key);
  RemoteAnswer answer;
  if (!file) {
    answer.status = 404;
    return answer;
  }
  answer.content_type = std::string(type.value_or(file->content_type));
  answer.body = std::move(file->body);
  return answer;
}

}  // namespace

RemoteAnswer hosted_answer(const RemoteRequest& request, const std::string& index_page) {
  const bool reading = request.method == "GET" || request.method == "HEAD";
  if (request.path == "/tessellar-sw.js" && reading)
    return embedded_file("/tessellar-sw.js", "application/javascript; charset=utf-8");
  // Browsers ask for /favicon.ico on their own, whatever the page names: the application's small icon answers it,
  // as the desktop's pages do, not the entry page.
  if (request.path == "/favicon.ico" && reading) return embedded_file("/assets/icons/32x32.png", std::nullopt);
  if (request.path == "/assets" || request.path.starts_with("/assets/"))
    return asset_answer(request, request.path.size() > 8 ? std::string_view(request.path).substr(8) : "");
  // The entry page names the desktop shell's bridge script; a paired browser has no bridge, so it gets an empty
  // script rather than the entry page, which the browser refuses to run and reports.
  if (request.path == "/shell.js" && reading) {
    RemoteAnswer answer;
    answer.content_type = "application/javascript; charset=utf-8";
    return answer;
  }
  // The entry page and every client-side route of the interface.
  return html_answer(index_page);
}

std::string load_index_page() {
  auto page = decoded_asset("/index.html");
  if (!page) return {};
  std::string out;
  std::string_view rest = page->body;
  while (true) {
    const auto at = rest.find("</head>");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out.append(host_mode_marker);
    out.append("</head>");
    rest.remove_prefix(at + 7);
  }
  out.append(rest);
  return out;
}

}  // namespace tessellar::remote::serving
