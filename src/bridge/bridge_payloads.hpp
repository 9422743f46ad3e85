#pragma once
// Records the bridge reads where a worker may give less than the desktop's record asks for, as the lane prompt
// documents the tools. Each keeps its record's keys and error texts; only what may be left out differs.
#include <optional>
#include <string>
#include <string_view>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/comments.hpp"
#include "records/tasks.hpp"

namespace tessellar::bridge {

// `comment_on_task(taskId, author, message, interruptAgent?, ...)`: a comment left without `interruptAgent` does not
// interrupt.
struct BridgeCommentInput : records::TaskCommentInput {
  static constexpr std::string_view json_name = "TaskCommentInput";
  static constexpr auto json_fields() {
    return json::with_presence(records::TaskCommentInput::json_fields(), "interruptAgent", json::Presence::defaulted);
  }
};

// `add_task_attachment(task_id, input)` with `input.filePath`: a file of the calling session, relative to its working
// directory, instead of the Base64 bytes; its name comes from the path unless `fileName` is given.
struct BridgeAttachmentInput : records::TaskAttachmentInput {
  std::string file_path;

  static constexpr std::string_view json_name = "TaskAttachmentInput";
  static constexpr auto json_fields() {
    using json::Presence;
    constexpr auto own = records::TaskAttachmentInput::json_fields();
    return json::concat(
        json::with_presence(json::with_presence(json::with_presence(own, "fileName", Presence::defaulted), "mediaType",
                                                Presence::defaulted),
                            "base64Data", Presence::defaulted),
        json::FieldList{json::field("filePath", &BridgeAttachmentInput::file_path)});
  }
};

}  // namespace tessellar::bridge

TESSELLAR_JSON_RECORD_EXTERN(tessellar::bridge::BridgeCommentInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::bridge::BridgeAttachmentInput);
