#pragma once
// The body records the remote API declares for itself.
#include <string>
#include <string_view>

#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::remote {

struct ClientErrorReportInput {
  std::string target;
  std::string message;

  static constexpr std::string_view json_name = "ClientErrorReportInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("target", &ClientErrorReportInput::target),
                           json::field("message", &ClientErrorReportInput::message)};
  }
};

}  // namespace tessellar::remote

TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::ClientErrorReportInput);
