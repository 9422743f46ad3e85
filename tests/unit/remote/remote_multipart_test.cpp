// The attachment upload's form reader and the server's view of the upload route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/remote_multipart.hpp"

namespace tessellar::remote {
namespace {

// The media type and the parameter name are compared without regard to case, while the boundary
// itself keeps its spelling. Quotes are taken off, and they allow characters such as a blank or a
// colon inside.
TEST(RemoteMultipart, BoundariesAreReadFromTheContentType) {
  struct Case {
    std::string content_type;
    std::string boundary;  // empty: refused
  };
  // 71 characters is one more than the 70 that the MIME standard allows a boundary, and '@' is
  // outside its set of boundary characters. A boundary without its closing quote is refused and
  // not read to the end of the line.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=----x42", "----x42"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"unclosed", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), ""},
      {"multipart/form-data; boundary=a@b", ""},
      {"multipart/mixed; boundary=abc", ""},
  };
  for (const auto& c : cases) {
    const auto read = multipart_boundary(c.content_type);
    // An empty string can stand for a refusal because an empty boundary is itself refused.
    if (c.boundary.empty()) {
      EXPECT_FALSE(read) << c.content_type;
    } else {
      ASSERT_TRUE(read) << c.content_type << ": " << read.error().text;
      EXPECT_EQ(*read, c.boundary);
    }
  }
  EXPECT_TRUE(is_multipart_form("MULTIPART/FORM-DATA; boundary=x"));
  // A control character after the type makes it another type; it is not skipped like a blank.
  EXPECT_FALSE(is_multipart_form("multipart/form-data\x01; boundary=x"));
  EXPECT_FALSE(is_multipart_form(std::nullopt));
  EXPECT_FALSE(is_multipart_form("application/json"));
}

TEST(RemoteMultipart, PartsAreViewsOfTheBodyInOrder) {
  // On the wire the file name reads C:\\dir\\a \"q\".txt, with a backslash before each backslash
  // and quote; the other backslashes belong to the C++ literal. The second part varies the
  // spelling: lower-case header name, upper-case FORM-DATA and a name without quotes.
  const std::string body =
      "ignored preamble\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\a \\\"q\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line\r\n--B-not-yet\r\nend\r\n"
      "--B  \r\n"
      "content-disposition: FORM-DATA; name=caption\r\n"
      "\r\n"
      "\r\n"
      "--B--\r\n"
      "epilogue";
  // The boundary is passed as the content type gives it, without the two leading dashes of a
  // delimiter line.
  const auto parts = read_multipart_parts(body, "B");
  ASSERT_TRUE(parts) << parts.error().text;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  // The escapes are undone, but the folders stay: the reader does not cut a file name down to its
  // last component, so whoever stores the file must not take it for a plain name.
  EXPECT_EQ((*parts)[0].file_name, "C:\\dir\\a \"q\".txt");
  EXPECT_EQ((*parts)[0].content_type, "text/plain");
  // A line that only starts like the delimiter is content.
  EXPECT_EQ((*parts)[0].body, "line\r\n--B-not-yet\r\nend");
  EXPECT_EQ((*parts)[1].name, "caption");
  // A part without a filename has none at all, which keeps a plain field apart from a file whose
  // name is empty.
  EXPECT_FALSE((*parts)[1].file_name);
  // The line break before a delimiter belongs to the delimiter. After the blank line that ends the
  // headers, the next break is already the closing delimiter's, so nothing is left as content.
  EXPECT_EQ((*parts)[1].body, "");
}

TEST(RemoteMultipart, WhatIsNoFormIsRefused) {
  // Each body breaks one rule: among them a part with no end, no disposition, one that is not
  // form-data, no name, a folded header line, text right after the delimiter, and a name that is
  // not UTF-8.
  const std::vector<std::string> bodies = {
      "",
      "no delimiter at all",
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--",
      "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--B--",
      "--B\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--B--",
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n folded\r\n\r\nx\r\n--B--",
      "--Bjunk\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--B--",
      "--B\r\nContent-Disposition: form-data; name=\"a\xff\"\r\n\r\nx\r\n--B--",
  };
  for (const auto& body : bodies) EXPECT_FALSE(read_multipart_parts(body, "B")) << body;
}

TEST(RemoteMultipart, EdgesOfTheGrammarAndItsBounds) {
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
  std::string many;
  // 256 parts are the most that are read, so the two bodies sit on either side of the bound.
  for (int i = 0; i < 257; ++i) many += "--B\r\n" + part;
  std::string fitting;
  for (int i = 0; i < 256; ++i) fitting += "--B\r\n" + part;
  // The padding alone is 8192 bytes. The headers do end with a blank line here, yet they count as
  // endless because it comes too late.
  const std::string long_header =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Pad: " + std::string(8 * 1024, 'p') +
      "\r\n\r\nx\r\n--B--";
  struct Case {
    std::string body;
    std::string cause;  // empty: read, with `parts` parts
    std::size_t parts = 0;
  };
  // The body with the NUL is built with its length, 66 bytes, because a std::string made from the
  // bare literal would stop at the NUL. The length must follow each edit of that literal.
  const std::vector<Case> cases = {
      // The close delimiter alone is a form without fields; blanks may follow a delimiter before its line break.
      {"--B--", "", 0},
      {"--B \t\r\n" + part + "--B--", "", 1},
      // Content is bytes: NULs, bare line feeds and the boundary inside a line are kept.
      {std::string("--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\0\n--B\nx--B\r\n--B--", 66), "", 1},
      {fitting + "--B--", "", 256},
      {many + "--B--", "too many parts"},
      {long_header, "part headers do not end"},
      {"--B\r\n\r\nx\r\n--B--", "part has no Content-Disposition"},
      {"--B\r\nContent-Disposition form-data\r\n\r\nx\r\n--B--", "malformed part header"},
      {"--B\r\n: form-data\r\n\r\nx\r\n--B--", "malformed part header"},
      // Line feeds alone do not end a delimiter line.
      {"--B\nContent-Disposition: form-data; name=\"a\"\n\nx\n--B--", "malformed boundary line"},
      {"--B \tjunk\r\n" + part + "--B--", "malformed boundary line"},
      // A delimiter is one only at the start or after a line break: here the close is the first.
      {"preamble without a line break--B\r\n" + part + "--B--", "", 0},
      {"preamble only", "the body holds no boundary"},
      {"--B\r\n" + part, "the body ends inside a part"},
      {"--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--B--", "part is not form-data"},
  };
  for (const auto& c : cases) {
    const auto read = read_multipart_parts(c.body, "B");
    if (c.cause.empty()) {
      // The messages show the first 80 characters, as some of these bodies run to many kilobytes.
      ASSERT_TRUE(read) << c.body.substr(0, 80) << ": " << read.error().text;
      EXPECT_EQ(read->size(), c.parts) << c.body.substr(0, 80);
    } else {
      ASSERT_FALSE(read) << c.body.substr(0, 80);
      EXPECT_EQ(read.error().text, c.cause) << c.body.substr(0, 80);
    }
  }
  // Index 2 is the body with the NUL, so a case added before it must move this number. Its content
  // is 10 bytes: the "--B" after a bare line feed and the one behind the x are both kept.
  const auto binary = read_multipart_parts(cases[2].body, "B");
  ASSERT_TRUE(binary);
  EXPECT_EQ((*binary)[0].body, std::string("\0\n--B\nx--B", 10));
}

// Exactly one non-empty segment may stand between tasks and attachments, so both an empty id and
// one spread over two segments are other routes.
TEST(RemoteMultipart, TheUploadRouteIsKnownByItsMethodAndPath) {
  EXPECT_TRUE(is_task_attachment_upload("POST", "/api/v1/tasks/task-1/attachments"));
  EXPECT_FALSE(is_task_attachment_upload("GET", "/api/v1/tasks/task-1/attachments"));
  EXPECT_FALSE(is_task_attachment_upload("POST", "/api/v1/tasks//attachments"));
  EXPECT_FALSE(is_task_attachment_upload("POST", "/api/v1/tasks/a/b/attachments"));
  EXPECT_FALSE(is_task_attachment_upload("POST", "/api/v1/tasks/task-1/comments"));
}

}  // namespace
}  // namespace tessellar::remote
