#include "records/remote.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::RemoteAccessSettings);
TESSELLAR_JSON_RECORD(tessellar::records::RemoteAccessSettingsInput);
TESSELLAR_JSON_RECORD(tessellar::records::RemotePairingCode);
TESSELLAR_JSON_RECORD(tessellar::records::RemotePairingCodeInput);
TESSELLAR_JSON_RECORD(tessellar::records::RemotePairingCompleteInput);
TESSELLAR_JSON_RECORD(tessellar::records::RemotePushTokenInput);
TESSELLAR_JSON_RECORD(tessellar::records::RemoteDeviceRecord);
TESSELLAR_JSON_RECORD(tessellar::records::RemoteAuthResponse);
TESSELLAR_JSON_RECORD(tessellar::records::RemoteClientRecord);
TESSELLAR_JSON_RECORD(tessellar::records::RemoteAccessStatus);
TESSELLAR_JSON_RECORD(tessellar::records::RemoteEventEnvelope);
TESSELLAR_JSON_RECORD(tessellar::records::RemoteWebPushConfig);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientTransportUrls);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientFeatureFlags);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarCapabilityDescriptor);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientAppCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientCatalogCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientAdminCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientSkillCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientNotesCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientTaskCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientInboxCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientSessionCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientHostCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::AppInfo);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarClientBootstrap);
