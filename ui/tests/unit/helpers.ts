import { vi } from "vitest";

export interface FakeIpc {
  invoke: ReturnType<typeof vi.fn>;
  listen: ReturnType<typeof vi.fn>;
}

/** Installs a scripted window.__MZ_IPC__; `answer` gets the command and args. */
export function installIpc(answer: (command: string, args: Record<string, unknown>) => unknown): FakeIpc {
  const ipc = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown>) => answer(command, args)),
    listen: vi.fn(async () => () => {}),
  };
  (window as unknown as { __MZ_IPC__?: unknown }).__MZ_IPC__ = ipc;
  return ipc;
}

export function removeIpc(): void {
  delete (window as unknown as { __MZ_IPC__?: unknown }).__MZ_IPC__;
}

export function jsonResponse(status: number, body: unknown, statusText = ""): Response {
  return new Response(typeof body === "string" ? body : JSON.stringify(body), { status, statusText, headers: { "Content-Type": "application/json" } });
}
