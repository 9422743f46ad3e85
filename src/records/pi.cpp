/*
 * Holds the definitions behind the header: the record macro is invoked here for the Pi and harness
 * records it declares with the EXTERN form, and once more for a tolerant list of limit policies
 * whose alias exists only in this file. The one function passes stored metric text to the shared
 * tolerant array reader, with the metric record as its element type. The macros stand at global
 * scope between two openings of the namespace, so they name their types in full.
 */
#include "records/pi.hpp"

#include "json/record.hpp"
#include "records/tolerant_list_codec.hpp"

namespace tessellar::records {
using HarnessModelLimitPolicyList = TolerantList<HarnessModelLimitPolicy>;
}  // namespace tessellar::records

// The names follow the order of the EXTERN lines in the header, so the two lists can be compared
// side by side when a record is added or removed.
TESSELLAR_JSON_RECORD(tessellar::records::PiRuntimeHealth);
TESSELLAR_JSON_RECORD(tessellar::records::PiRuntimeStatus);
TESSELLAR_JSON_RECORD(tessellar::records::PiAuthStatus);
TESSELLAR_JSON_RECORD(tessellar::records::PiAddOnPolicyStatus);
TESSELLAR_JSON_RECORD(tessellar::records::PiRuntimeDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::NormalizedPiAuthFailure);
TESSELLAR_JSON_RECORD(tessellar::records::PiRequestFailureDiagnostic);
TESSELLAR_JSON_RECORD(tessellar::records::SessionModel);
TESSELLAR_JSON_RECORD(tessellar::records::PiSetupIssue);
TESSELLAR_JSON_RECORD(tessellar::records::PiProviderAuthMethodSummary);
TESSELLAR_JSON_RECORD(tessellar::records::PiProviderSetupSummary);
TESSELLAR_JSON_RECORD(tessellar::records::PiBunStatus);
TESSELLAR_JSON_RECORD(tessellar::records::PiPackageSourceEntry);
TESSELLAR_JSON_RECORD(tessellar::records::PiPackageDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::PiLegacyImportState);
TESSELLAR_JSON_RECORD(tessellar::records::PiSetupState);
TESSELLAR_JSON_RECORD(tessellar::records::PiLegacyImportPreview);
TESSELLAR_JSON_RECORD(tessellar::records::PiImportLegacyResult);
TESSELLAR_JSON_RECORD(tessellar::records::PiOAuthAuthStep);
TESSELLAR_JSON_RECORD(tessellar::records::PiOAuthPromptState);
TESSELLAR_JSON_RECORD(tessellar::records::PiOAuthFlowState);
TESSELLAR_JSON_RECORD(tessellar::records::PiRuntimeSettings);
TESSELLAR_JSON_RECORD(tessellar::records::BundledSubagentsDetails);
TESSELLAR_JSON_RECORD(tessellar::records::BundledProcessesDetails);
TESSELLAR_JSON_RECORD(tessellar::records::HarnessModelRef);
TESSELLAR_JSON_RECORD(tessellar::records::HarnessUsageSource);
TESSELLAR_JSON_RECORD(tessellar::records::HarnessModelLimitRule);
TESSELLAR_JSON_RECORD(tessellar::records::HarnessModelLimitPolicy);
TESSELLAR_JSON_RECORD(tessellar::records::HarnessModelLimitMetricValue);
TESSELLAR_JSON_RECORD(tessellar::records::HarnessModelLimitState);
TESSELLAR_JSON_RECORD(tessellar::records::HarnessModelLimitsSnapshot);
// The policy list of the harness settings file, read element by element.
TESSELLAR_JSON_RECORD(tessellar::records::HarnessModelLimitPolicyList);

namespace tessellar::records {

std::expected<TolerantList<HarnessModelLimitMetricValue>, json::ReadError> read_model_limit_metrics(
    std::string_view metrics_json) {
  // The element type decides which keys an element must have. For an array with two readable
  // elements and one unreadable one, the call still succeeds, with two values and one element
  // reported as skipped.
  return read_json_array_tolerant<HarnessModelLimitMetricValue>(metrics_json);
}

}  // namespace tessellar::records
