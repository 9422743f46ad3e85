#pragma once
// Whether a workflow input may be stored, field by field, as it would be stored (a normalised copy is checked).
#include <expected>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/shared.hpp"
#include "records/workflows.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::workflows {

// Reads the agents and roles tables for lane owners; an error only when such a lookup fails.
core::Outcome<records::WorkflowValidationResult> validate_workflow(const core::sqlite::Connection& conn,
                                                                   const records::WorkflowUpsertInput& input);

// "Workflow validation failed: <path>: <message>; <path>: <message>".
std::string format_validation_errors(const std::vector<records::WorkflowValidationError>& errors);

}  // namespace tessellar::workflows
