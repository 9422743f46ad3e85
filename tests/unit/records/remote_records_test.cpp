/*
 * Tests the remote access records from four sides: the generic cases on filled samples, the exact
 * JSON that is written, what the body entrance accepts and refuses, and the hiding of codes and
 * push tokens on output. Several expectations are whole strings or fixed counts, so adding,
 * renaming or reordering a field in those records means changing them here as well.
 */
#include "json/tree_text.hpp"
#include "records/remote.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using tessellar::testing::body_refusal;
using tessellar::testing::check_generic_cases;

bool remote_starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Used both alone and nested in RemoteAuthResponse, so a failure in both points to the device and
// a failure in the second alone to the response.
records::RemoteDeviceRecord sample_device() {
  return {"remote-device-1", "Phone", "ios", "t0", "t1", std::nullopt, std::nullopt, true, 2};
}

// Counts the capability descriptors of a written capabilities object.
std::size_t descriptor_count(const nlohmann::json& capabilities) {
  std::size_t count = 0;
  for (const auto& [group, keys] : capabilities.items()) {
    for (const auto& [key, descriptor] : keys.items()) {
      // A descriptor lacking either key is reported but still counted, so a malformed entry does
      // not also upset the caller's total.
      EXPECT_TRUE(descriptor.contains("availability") && descriptor.contains("reason")) << group << "." << key;
      ++count;
    }
  }
  return count;
}

TEST(RemoteRecords, GenericCases) {
  records::RemoteAccessSettings settings;
  settings.enabled = true;
  settings.bind_host = "0.0.0.0";
  // 65535 is the largest u16, so the round trip covers the upper end of the port's range.
  settings.port = 65535;
  settings.base_url = "http://127.0.0.1:4400";
  check_generic_cases(settings);
  check_generic_cases(records::RemoteAccessSettingsInput{true, false, "127.0.0.1", 4400});
  check_generic_cases(records::RemotePairingCode{"pairing-1", "ABCD2345", "ABCD-2345", "t0", "t1", std::nullopt});
  check_generic_cases(records::RemotePairingCodeInput{"Phone", std::nullopt});
  check_generic_cases(sample_device());
  check_generic_cases(records::RemoteAuthResponse{sample_device(), "tsl_" + std::string(64, 'f'), std::nullopt,
                                                  "ws://h/ws", "tessellar"});
  check_generic_cases(records::RemoteClientRecord{"client-1", "paired_device", "remote-device-1", "Phone", std::nullopt,
                                                  "t0", "t1", 1, true});
  records::RemoteEventEnvelope envelope;
  envelope.id = "remote-event-1";
  // The largest unsigned 64-bit number, 2^64 - 1; passing through a signed integer or a double on
  // the way would change it and fail the equality check.
  envelope.sequence = 18446744073709551615u;
  envelope.topic = "task.updated";
  envelope.task_id = "task-1";
  envelope.payload = json::JsonValue(json::parse_tree(R"({"reason":"x","ids":["task-1"]})"));
  check_generic_cases(envelope);
  check_generic_cases(records::RemoteWebPushConfig{true, "BPk"});

  records::TessellarClientBootstrap bootstrap;
  bootstrap.bootstrapped_at = "t0";
  // A member left at its default would compare equal even if the reader ignored its value. The
  // host kind starts as remote_api, so it is given another value here.
  bootstrap.host_kind = records::TessellarClientHostKind::desktop;
  bootstrap.auth_mode = records::TessellarClientAuthMode::desktop_session;
  bootstrap.feature_flags.agent_terminal = true;
  bootstrap.capabilities.skills.remove = {records::TessellarCapabilityAvailability::unavailable, "No"};
  bootstrap.app_info = records::AppInfo{"Tessellar", "bundled", "connected", "1.0.0", true, "Pi missing", {}};
  check_generic_cases(bootstrap);
}

TEST(RemoteRecords, ListedCodesAndEnvelopesWriteNullsNeverLeaveKeysOut) {
  // The absent code is written as null in its usual place, and the text keeps the keys in the
  // record's own order rather than sorted.
  EXPECT_EQ(json::to_text(records::RemotePairingCode{"pairing-1", std::nullopt, "ABCD-2345", "t0", "t1", "t2"}),
            R"({"id":"pairing-1","code":null,"displayCode":"ABCD-2345","createdAt":"t0","expiresAt":"t1",)"
            R"("consumedAt":"t2"})");
  records::RemoteEventEnvelope envelope;
  envelope.id = "remote-event-1";
  envelope.sequence = 1;
  envelope.topic = "inbox.updated";
  envelope.timestamp = "t0";
  envelope.payload = json::JsonValue(json::parse_tree(R"({"z":1,"a":{"y":2,"b":3}})"));
  // Unlike the text writer, a nlohmann tree sorts its keys at every depth: the payload goes in as
  // z, a and comes out as a, z, with b before y inside it.
  EXPECT_EQ(json::to_value(envelope).get().dump(),
            R"({"deliveryId":null,"id":"remote-event-1","payload":{"a":{"b":3,"y":2},"z":1},"projectId":null,)"
            R"("sequence":1,"sessionId":null,"taskId":null,"timestamp":"t0","topic":"inbox.updated"})");
}

TEST(RemoteRecords, BootstrapWritesEveryCapabilityAndANullAppInfo) {
  records::TessellarClientBootstrap bootstrap;
  bootstrap.bootstrapped_at = "t0";
  // Parsing the written text back makes the checks below look at the output itself, not at the
  // members.
  const auto tree = json::parse_tree(json::to_text(bootstrap));
  EXPECT_EQ(tree["contractVersion"], "2026-05-10");
  EXPECT_EQ(tree["hostKind"], "remote_api");
  EXPECT_TRUE(tree["appInfo"].is_null());
  // These totals are exact, so a new flag, group or capability fails here until its number is
  // raised. The 51 descriptors are summed over all 9 groups.
  EXPECT_EQ(tree["featureFlags"].size(), 15u);
  EXPECT_EQ(tree["capabilities"].size(), 9u);
  EXPECT_EQ(descriptor_count(tree["capabilities"]), 51u);
  // `delete` is a C++ keyword and cannot be a member's name, so the written key is checked by
  // itself.
  EXPECT_TRUE(tree["capabilities"]["skills"].contains("delete"));
  EXPECT_EQ(json::to_text(bootstrap.capabilities.app), R"({"bootstrap":{"availability":"unknown","reason":null},)"
                                                       R"("errorReporting":{"availability":"unknown","reason":null}})");
}

TEST(RemoteRecords, InputReading) {
  auto settings = json::read_body<records::RemoteAccessSettingsInput>(R"({"enabled":true,"useTailscale":false})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (records::RemoteAccessSettingsInput{true, false, std::nullopt, std::nullopt}));
  auto pairing = json::read_body<records::RemotePairingCompleteInput>(R"({"code":"abcd-2345"})");
  ASSERT_TRUE(pairing);
  // The code is kept as sent, in lower case and with its dash; reading does not normalise it.
  EXPECT_EQ(pairing->code.value, "abcd-2345");
  EXPECT_FALSE(pairing->label || pairing->platform || pairing->push_token);
  // A missing key and an explicit null must both read as no token.
  for (std::string_view none : {"{}", R"({"pushToken":null})"}) {
    auto token = json::read_body<records::RemotePushTokenInput>(none);
    ASSERT_TRUE(token) << none;
    EXPECT_FALSE(token->push_token) << none;
  }

  struct Case {
    std::string_view error;
    std::string actual;
  };
  // 70000 is above the u16 limit of 65535, and its message is led by the key. An object with only
  // `code` reads, as shown above, yet the array ["abcd"] is refused: the optional members of this
  // record may be left out of an object but not of an array.
  const Case cases[] = {
      {"missing field `enabled`", body_refusal<records::RemoteAccessSettingsInput>(R"({"useTailscale":true})")},
      {"missing field `useTailscale`", body_refusal<records::RemoteAccessSettingsInput>(R"({"enabled":true})")},
      {"port: invalid value: integer `70000`, expected u16",
       body_refusal<records::RemoteAccessSettingsInput>(R"({"enabled":true,"useTailscale":false,"port":70000})")},
      {"missing field `code`", body_refusal<records::RemotePairingCompleteInput>(R"({"label":"Phone"})")},
      {"code: invalid type: integer `1234`, expected a string",
       body_refusal<records::RemotePairingCompleteInput>(R"({"code":1234})")},
      {"invalid length 1, expected struct RemotePairingCompleteInput with 4 elements",
       body_refusal<records::RemotePairingCompleteInput>(R"(["abcd"])")},
      {"invalid length 0, expected struct RemotePushTokenInput with 1 element",
       body_refusal<records::RemotePushTokenInput>("[]")},
      {"invalid type: integer `5`, expected struct RemotePairingCodeInput",
       body_refusal<records::RemotePairingCodeInput>("5")},
  };
  // Only the start is compared, because the body entrance may add a position after the message.
  for (const auto& c : cases) EXPECT_TRUE(remote_starts_with(c.actual, c.error)) << c.error << "\n" << c.actual;
}

TEST(RemoteRecords, PairingCodesAndPushSubscriptionsFromDevicesAreNeverWrittenOut) {
  // The push token is a string that itself holds JSON, hence the escaped quotes.
  auto pairing = json::read_body<records::RemotePairingCompleteInput>(
      R"({"code":"abcd-2345","pushToken":"{\"endpoint\":\"https://push\",\"keys\":{\"auth\":\"s3cr3t\"}}"})");
  ASSERT_TRUE(pairing) << pairing.error().message;
  // Shows that the secret was really read; otherwise its absence from the output below would prove
  // nothing.
  EXPECT_NE(pairing->push_token->value.find("s3cr3t"), std::string::npos);
  for (const auto& out : {json::to_text(*pairing), json::to_value(*pairing).get().dump()}) {
    EXPECT_EQ(out.find("abcd-2345"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  }
  // Values that were sent become a marker while absent ones stay null. The marker replaces the
  // value, so this output cannot be read back into an equal record and the generic round trip does
  // not suit this type.
  EXPECT_EQ(json::to_text(*pairing), R"({"code":"[redacted]","label":null,"platform":null,"pushToken":"[redacted]"})");
}

}  // namespace
