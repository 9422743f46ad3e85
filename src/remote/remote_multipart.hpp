#pragma once
// The multipart/form-data reader of the attachment upload, and what the server must know of that route before it
// reads a body: its larger body limit, and that its device token is checked from the headers first.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::remote {

// The desktop's 25 MiB attachment as base64 in a JSON body, with room for the other fields; a form of the same file
// is smaller.
inline constexpr std::size_t upload_body_limit = 36 * 1024 * 1024;

// POST /api/v1/tasks/:task_id/attachments.
bool is_task_attachment_upload(std::string_view method, std::string_view path);

// Whether the Content-Type is visible ASCII (and tabs) and begins, in any case, with "multipart/form-data".
bool is_multipart_form(std::optional<std::string_view> content_type);

struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;     // the `filename` of its Content-Disposition
  std::optional<std::string> content_type;  // its own Content-Type
  std::string_view body;                    // into the request's body
};

// The boundary of a form's Content-Type; the error says why there is none.
core::Outcome<std::string> multipart_boundary(std::string_view content_type);

// The parts of a form body, in order; the error says where the body stops being a form. Every part must be a
// form-data part with a name (RFC 7578).
core::Outcome<std::vector<MultipartPart>> read_multipart_parts(std::string_view body, std::string_view boundary);

}  // namespace tessellar::remote
