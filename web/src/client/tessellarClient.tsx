import { createContext, useContext, type ReactNode } from "react";
import { createLocalBinding, type ClientBinding, type TessellarClient, type TessellarClientBootstrap } from "./client";
import { isCapabilityAvailable } from "./capabilities";
import { desktopInvoke, shellBridge, type Invoke } from "../data/desktop";

export type HostMode = "desktop" | "hosted_web" | "mock";

export function detectHostMode(): HostMode {
  if (shellBridge()) return "desktop";
  const declared = typeof window !== "undefined" ? window.__TESSELLAR_HOST_MODE__ : undefined;
  if (declared === "desktop" || declared === "hosted_web" || declared === "mock") return declared;
  return "mock";
}

// The local binding: the desktop shell's, or the mock's. A paired browser starts from its host's bootstrap instead
// (hosted/HostedStart). The mock is a chunk of its own, fetched at its first call: the desktop window never loads it.
export function createClientForHost(): ClientBinding {
  if (detectHostMode() === "desktop" && shellBridge()) return createLocalBinding("desktop", desktopInvoke);
  let backend: Promise<{ invoke: Invoke }> | null = null;
  const mock: Invoke = async (command, args) => {
    backend ??= import("../mock/mockBackend").then(({ MockBackend }) => new MockBackend(window.localStorage));
    return (await backend).invoke(command, args);
  };
  return createLocalBinding("mock", mock);
}

const BindingContext = createContext<ClientBinding | null>(null);

export function TessellarClientProvider({ binding, children }: { binding: ClientBinding; children: ReactNode }) {
  return <BindingContext.Provider value={binding}>{children}</BindingContext.Provider>;
}

export function useTessellarClient(): TessellarClient {
  const binding = useContext(BindingContext);
  if (!binding) throw new Error("useTessellarClient must be used within an TessellarClientProvider.");
  return binding.client;
}

// The client where a provider is above, else null (shared pieces that also render outside one).
export function useOptionalTessellarClient(): TessellarClient | null {
  return useContext(BindingContext)?.client ?? null;
}

export function useTessellarBootstrap(): TessellarClientBootstrap {
  const binding = useContext(BindingContext);
  if (!binding) throw new Error("useTessellarBootstrap must be used within an TessellarClientProvider.");
  return binding.bootstrap;
}

export function canOpenLogsWindow(client: TessellarClient, bootstrap: TessellarClientBootstrap): boolean {
  return Boolean(client.shell) && isCapabilityAvailable(bootstrap.capabilities.host.logsWindow);
}

export function canReadRuntimeLogs(client: TessellarClient, bootstrap: TessellarClientBootstrap): boolean {
  return Boolean(client.hostAdmin) && isCapabilityAvailable(bootstrap.capabilities.host.runtimeLogs);
}

export function canReadNotes(bootstrap: TessellarClientBootstrap): boolean {
  return isCapabilityAvailable(bootstrap.capabilities.notes.read);
}
