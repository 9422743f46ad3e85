// The sessions of a local binding.
import { normalise, type BindingContext } from "./binding";
import type { SessionRuntimeDetails, TessellarClient } from "./clientShape";
import type { SessionSummary } from "./records";
import type { SessionView } from "../sessions/sessionStream";
import type { SessionModelState, SessionStats } from "../sessions/panelModel";

export function sessionsGroup({ source, call }: BindingContext): TessellarClient["sessions"] {
  return normalise("sessions", source, {
    list: (projectId?: string | null) => call<SessionSummary[]>("list_sessions", { projectId: projectId ?? null }),
    create: (input: { title: string | null; projectSlug: string | null; agentId: string | null }) =>
      call<unknown>("create_session", input),
    get: (sessionId: string) => call<SessionView>("get_session_record", { sessionId }),
    sendMessage: (sessionId: string, message: string, runId: string, sendMode: "default" | "queue" | "interrupt") =>
      call<unknown>("send_session_message", { sessionId, message, runId, sendMode }),
    stopRuntime: (sessionId: string) => call<unknown>("stop_session_runtime", { sessionId }),
    subscribe: (sessionId: string) => call<SessionView>("subscribe_session", { sessionId }),
    unsubscribe: (sessionId: string) => call<SessionView>("unsubscribe_session", { sessionId }),
    createContextual: (sessionId: string, projectSlug: string | null) =>
      call<SessionView>("create_contextual_session", { sessionId, projectSlug, agentId: null }),
    remove: (sessionId: string) => call<unknown>("delete_session", { sessionId }),
    resume: (sessionId: string) => call<SessionView>("resume_session", { sessionId }),
    compact: (sessionId: string) => call<SessionView>("compact_session", { sessionId, customInstructions: null }),
    reload: (sessionId: string) => call<SessionView>("reload_session", { sessionId }),
    getStats: (sessionId: string) => call<SessionStats>("get_session_stats", { sessionId }),
    getModelState: (sessionId: string) => call<SessionModelState>("get_session_model_state", { sessionId }),
    setModel: (sessionId: string, provider: string, modelId: string) =>
      call<SessionModelState>("set_session_model", { sessionId, provider, modelId }),
    openFile: (sessionId: string) => call<unknown>("open_session_file", { sessionId }),
    getRuntimeDetails: (sessionId: string) => call<SessionRuntimeDetails>("get_session_runtime_details", { sessionId }),
  });
}
