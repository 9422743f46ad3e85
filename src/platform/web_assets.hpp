#pragma once
// Answers a window's page requests from the embedded interface.
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::platform {

struct WebAssetAnswer {
  std::string body;  // Brotli-compressed when `brotli`, else decoded
  std::string_view content_type;
  bool brotli = false;
  bool immutable = false;  // a content-hashed build file, safe to cache
};

// The asset for a request path (query removed): one trailing "/" dropped, percent escapes decoded, then the path,
// the path + ".html", the path + "/index.html" and finally the entry page. None only when even the entry page is
// missing or cannot be decoded.
std::optional<WebAssetAnswer> web_asset_for(std::string_view path, bool accepts_brotli);

// True when an Accept-Encoding value lists br with a nonzero weight.
bool accepts_brotli(std::string_view accept_encoding);

// The content security policy of every page: nothing inline, nothing from elsewhere, and connections only back to
// the shell's own origin (its WebSocket named explicitly, since 'self' does not cover ws: everywhere).
// `inline_styles`: only for agent terminal windows, whose terminal widget writes its grid metrics into a <style>
// element of its own; scripts stay 'self' everywhere.
std::string page_security_policy(std::string_view host, bool inline_styles = false);

}  // namespace tessellar::platform
