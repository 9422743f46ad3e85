/*
 * Feeds JSON text to read_bundled_pi_runtime_manifest and checks what an accepted manifest yields
 * and the exact wording and position of each refusal. Most inputs come from manifest(), which
 * builds a complete manifest and lets a case append members or replace the schema number. The
 * cases share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "pi/pi_runtime.hpp"

namespace tessellar::pi {
namespace {

// Every required member, in one line so that positions in the errors are easy to read.
std::string manifest(const std::string& tail, const std::string& schema = "1") {
  // With the default schema the fixed part ends at column 192, so a tail starts at column 193. The
  // schema value itself starts at column 18.
  return R"({"schemaVersion":)" + schema +
         R"(,"source":"s","platform":"linux","arch":"x64","packageName":"p","packageVersion":"1",)"
         R"("tessellarPackVersion":1,"executableRelativePath":"bin/pi","packageDirRelativePath":"pkg")" +
         tail + "}";
}

TEST(PiManifestReader, DefaultsAndSkippedKeys) {
  // Unknown keys are skipped with their whole value, at the top level and inside a file entry. A
  // null "notes" is accepted, whereas a null "files" is refused below.
  auto read = read_bundled_pi_runtime_manifest(
      manifest(R"(,"comment":{"any":[1,2]},"files":[{"path":"a","sha256":"00","note":null}],"notes":null)"));
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->files.size(), 1u);
  EXPECT_FALSE(read->files[0].executable);
  EXPECT_EQ(read->runtime_version, std::nullopt);
  EXPECT_EQ(read->bundled_bun_relative_path, std::nullopt);
  auto bare = read_bundled_pi_runtime_manifest(manifest(""));
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_TRUE(bare->files.empty());
}

TEST(PiManifestReader, ErrorTexts) {
  // A column names the last character read: `,"files":null` is 13 characters long, which gives 192
  // + 13 = 205. A duplicate is reported at the end of its key, 192 + 9 = 201, and a missing member
  // at the closing brace.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {manifest(R"(,"files":null)"), "invalid type: null, expected a sequence at line 1 column 205"},
      {manifest(R"(,"files":[{"path":"a","sha256":"0","executable":null}])"),
       "invalid type: null, expected a boolean at line 1 column 244"},
      {manifest("", "1.0"), "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {manifest("", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {manifest("", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {manifest(R"(,"source":"again")"), "duplicate field `source` at line 1 column 201"},
      {R"({"schemaVersion":1,"arch":"x64"})", "missing field `source` at line 1 column 32"},
      {manifest(R"(,"notes":7)"), "invalid type: integer `7`, expected a string at line 1 column 202"},
      {R"({"schemaVersion":1,"source":null})", "invalid type: null, expected a string at line 1 column 32"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = read_bundled_pi_runtime_manifest(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace tessellar::pi
