// Serving the embedded interface: which asset a path names, the stored Brotli bytes against the decoded ones, and
// the encodings a client accepts.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/web_assets.hpp"
#include "webassets/web_asset_table.hpp"

namespace tessellar::platform {
namespace {

// Asks for the decoded page. If there is none, the result is an empty string, on which the search
// for the root element in the next test fails.
std::string entry_page() {
  auto page = web_asset_for("/index.html", false);
  return page ? page->body : std::string();
}

TEST(WebAssets, EveryPathThatNamesNoAssetGetsTheEntryPage) {
  const std::string entry = entry_page();
  ASSERT_NE(entry.find("<div id=\"root\"></div>"), std::string::npos);
  for (const char* path : {"/", "", "/index.html", "/index", "/index.html/", "/assets/missing.js", "/%69ndex.html",
                           "/settings/projects"}) {
    const auto answer = web_asset_for(path, false);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->body, entry) << path;
    // The type follows the asset served, not the path asked for: "/assets/missing.js" is answered
    // as HTML.
    EXPECT_EQ(answer->content_type, "text/html; charset=utf-8") << path;
  }
}

TEST(WebAssets, TheFaviconAddressAnswersTheApplicationsIconUncached) {
  for (const bool brotli : {false, true}) {
    const auto icon = web_asset_for("/favicon.ico", brotli);
    const auto named = web_asset_for("/assets/icons/32x32.png", brotli);
    ASSERT_TRUE(icon && named);
    EXPECT_EQ(icon->body, named->body);
    EXPECT_EQ(icon->content_type, "image/png");
    // The same picture under "/assets/" is immutable, but this fixed address is not.
    EXPECT_FALSE(icon->immutable);
  }
}

TEST(WebAssets, EachStoredAssetDecodesToItsFileAndIsServedAsStoredToBrotliClients) {
  const auto table = webassets::web_asset_table();
  // With an empty table the loop would check nothing and still pass.
  ASSERT_FALSE(table.empty());
  for (const auto& asset : table) {
    const std::string path(asset.path);
    const auto plain = web_asset_for(path, false);
    const auto stored = web_asset_for(path, true);
    ASSERT_TRUE(plain && stored) << path;
    // The table's size is that of the decoded file, not of the stored Brotli bytes.
    EXPECT_EQ(plain->body.size(), asset.size) << path;
    EXPECT_TRUE(stored->brotli) << path;
    EXPECT_EQ(stored->content_type, plain->content_type) << path;
    std::string again(asset.size, '\0');
    // Goes in as the room available and comes back as the bytes written; a file that decodes to
    // more than the table says makes the call fail.
    std::size_t size = again.size();
    ASSERT_EQ(BrotliDecoderDecompress(stored->body.size(), reinterpret_cast<const uint8_t*>(stored->body.data()), &size,
                                      reinterpret_cast<uint8_t*>(again.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(again, plain->body) << path;
    if (path.ends_with(".js")) {
      EXPECT_EQ(plain->content_type, "text/javascript; charset=utf-8");
    }
    if (path.ends_with(".css")) {
      EXPECT_EQ(plain->content_type, "text/css; charset=utf-8");
    }
    EXPECT_EQ(plain->immutable, path.starts_with("/assets/")) << path;
  }
}

TEST(WebAssets, BrotliIsUsedOnlyWhenTheClientListsIt) {
  // A weight of zero means the client refuses the encoding, however many decimals it has, while
  // 0.5 still accepts it. "brotli" is not the token "br", so a match on the first letters is not
  // enough.
  const std::pair<const char*, bool> cases[] = {
      {"gzip, deflate, br", true}, {"br", true}, {"br;q=0.5", true}, {"gzip, br;q=0", false}, {"br;q=0.000", false},
      {"gzip, deflate", false},    {"", false},  {"brotli", false},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(accepts_brotli(header), expected) << header;
}

}  // namespace
}  // namespace tessellar::platform
