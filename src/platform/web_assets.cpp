/*
 * Turns a request path into an embedded asset and the headers that go with it. The path is decoded
 * and normalised to a key, looked up in a table of Brotli-compressed assets with several
 * fallbacks, then answered either with the stored bytes or with a decompressed copy. The
 * Accept-Encoding check is separate: its result is meant to reach the lookup as the `brotli` flag.
 * Nothing here keeps state between calls.
 */
#include "platform/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "platform/url_text.hpp"
#include "webassets/web_asset_table.hpp"

namespace tessellar::platform {
namespace {

using webassets::WebAsset;

const WebAsset* find(std::string_view key) {
  const auto table = webassets::web_asset_table();
  // The binary search relies on the table being sorted by `path` in byte order; an entry out of
  // place could be missed.
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const WebAsset& asset, std::string_view k) { return asset.path < k; });
  return it != table.end() && it->path == key ? &*it : nullptr;
}

std::string_view content_type_of(const WebAsset& asset, std::string_view decoded_head) {
  // Content beats the name: PNG bytes stored under an .ico path are reported as image/png. An
  // empty head skips this test.
  if (decoded_head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  const std::string_view path = asset.path;
  const auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::optional<std::string> decoded(const WebAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result =
      BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // `size` goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // shorter than the recorded size is refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

}  // namespace

std::optional<WebAssetAnswer> web_asset_for(std::string_view path, bool brotli) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (name.starts_with('/')) name.erase(0, 1);
  // "/" and "" both end up here; "/docs/" instead becomes the key "/docs".
  if (name.empty()) name = "index.html";
  const std::string key = "/" + name;
  // Browsers ask for /favicon.ico on their own, whatever the page names: the page's icon answers, not the page.
  const bool favicon = key == "/favicon.ico";
  const WebAsset* asset = find(favicon ? "/assets/icons/32x32.png" : key);
  if (!asset) asset = find(key + ".html");
  if (!asset) asset = find(key + "/index.html");
  if (!asset) asset = find("/index.html");
  if (!asset) return std::nullopt;

  WebAssetAnswer answer;
  // Tests the path of the asset found, not the one requested, so a missing "/assets/x.js" answered
  // by the entry page is not marked immutable.
  answer.immutable = !favicon && asset->path.starts_with("/assets/");
  if (brotli) {
    answer.body.assign(reinterpret_cast<const char*>(asset->brotli), asset->brotli_size);
    answer.brotli = true;
    // Sent as stored, so the type comes from the name alone.
    answer.content_type = content_type_of(*asset, {});
    return answer;
  }
  auto body = decoded(*asset);
  if (!body) return std::nullopt;
  // Must be read before the body is moved out below; eight bytes are the length of the PNG
  // signature.
  answer.content_type = content_type_of(*asset, std::string_view(*body).substr(0, 8));
  answer.body = std::move(*body);
  return answer;
}

bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto semicolon = item.find(';');
    std::string_view coding = item.substr(0, semicolon);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    // The first "br" item decides; other codings, "*" included, are passed over.
    if (coding != "br") continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view weight = item.substr(semicolon + 1);
    while (!weight.empty() && weight.front() == ' ') weight.remove_prefix(1);
    if (!weight.starts_with("q=")) return true;
    weight.remove_prefix(2);
    // Any character besides "0" and "." makes the weight nonzero: "0.5" is accepted through its
    // "5", while "0.000" is refused.
    return weight.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

std::string page_security_policy(std::string_view host, bool inline_styles) {
  const std::string h(host);
  // `host` is inserted verbatim behind both schemes, so it must come without one, and with its
  // port if it has one.
  return std::string("default-src 'self'; script-src 'self'; style-src 'self'") +
         (inline_styles ? " 'unsafe-inline'" : "") +
         "; img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self'; "
         "connect-src 'self' http://" +
         h + " ws://" + h +
         "; object-src 'none'; frame-ancestors 'none'; "
         "base-uri 'none'; form-action 'self'";
}

}  // namespace tessellar::platform
