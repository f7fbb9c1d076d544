// Starts the stand-in companion programs (tests/standins/companion.py) on free loopback ports.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { join } from "node:path";
import { createInterface } from "node:readline";

const COMPANION = join(import.meta.dirname, "..", "..", "..", "tests", "standins", "companion.py");

export interface Standins {
  token: string;
  runtimeUrl: string;
  sidecarUrl: string;
  control: (role: "runtime" | "sidecar", action: string, body?: unknown) => Promise<unknown>;
  stop: () => void;
}

function start(role: "runtime" | "sidecar", env: NodeJS.ProcessEnv): Promise<{ child: ChildProcess; port: number }> {
  const child = spawn("python3", [COMPANION, "--role", role], { env, stdio: ["ignore", "pipe", "pipe"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${role} stand-in not ready`)), 30000);
    const done = (port: number) => {
      clearTimeout(timer);
      resolve({ child, port });
    };
    child.once("exit", (code) => reject(new Error(`${role} stand-in exited with ${code}`)));
    if (role === "runtime") {
      createInterface({ input: child.stdout! }).once("line", (line) => done(Number(JSON.parse(line).port)));
      child.stderr!.resume();
    } else {
      createInterface({ input: child.stderr! }).on("line", (line) => {
        const m = /coach sidecar listening on http:\/\/127\.0\.0\.1:(\d+)$/.exec(line);
        if (m) done(Number(m[1]));
      });
      child.stdout!.resume();
    }
  });
}

export async function startStandins(allowedOrigin: string): Promise<Standins> {
  const token = randomBytes(32).toString("hex");
  const env = {
    ...process.env,
    MIRELO_ZANDIT_DESKTOP_TOKEN: token,
    CORS_ORIGINS: allowedOrigin,
    MZ_STANDIN_CORS_ORIGINS: allowedOrigin,
    COACH_SIDECAR_PORT: "0",
    // Seconds every answer to the page is held (companion.py): a read that does not wait for one fails.
    MZ_STANDIN_ANSWER_DELAY: process.env.MZ_STANDIN_ANSWER_DELAY ?? "0",
  };
  const [runtime, sidecar] = await Promise.all([start("runtime", env), start("sidecar", env)]);
  const urls = { runtime: `http://127.0.0.1:${runtime.port}`, sidecar: `http://127.0.0.1:${sidecar.port}` };
  return {
    token,
    runtimeUrl: urls.runtime,
    sidecarUrl: urls.sidecar,
    control: async (role, action, body) => {
      const response = await fetch(`${urls[role]}/__control/${action}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": token },
        body: JSON.stringify(body ?? {}),
      });
      if (!response.ok) throw new Error(`control ${action}: ${response.status}`);
      return response.json();
    },
    stop: () => {
      runtime.child.kill("SIGKILL");
      sidecar.child.kill("SIGKILL");
    },
  };
}
