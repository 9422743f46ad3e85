// Building a local binding: the context of its groups and the wrapping of their failures.
import { toClientError, type ClientErrorSource } from "./errors";
import { operationName } from "./operationNames";

type Wrapped<T> = { [K in keyof T]: T[K] };

// Every operation's failure becomes a client error naming the operation and the host.
export function normalise<T extends object>(group: string, source: ClientErrorSource, members: T): Wrapped<T> {
  const out: Record<string, unknown> = {};
  for (const [name, member] of Object.entries(members)) {
    if (typeof member !== "function") {
      out[name] = member;
      continue;
    }
    const operation = operationName(group, name);
    out[name] = async (...args: unknown[]) => {
      try {
        return await (member as (...a: unknown[]) => Promise<unknown>)(...args);
      } catch (error) {
        throw toClientError(error, { operation, source, fallbackMessage: `${operation} failed.` });
      }
    };
  }
  return out as Wrapped<T>;
}


// What every group of a local binding is built from.
export interface BindingContext {
  hostKind: "desktop" | "mock" | "remote_api";
  source: ClientErrorSource;
  has: (command: string) => boolean;
  call: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
}
