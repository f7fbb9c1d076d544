import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { settleMemberDeepLink } from "../../src/shell/deepLinks";
import { describeMemberDeepLinkUrls, parseMemberDeepLink, peekPendingDeepLink, stagePendingDeepLink, clearPendingDeepLink } from "../../src/services/signInLinks";
import { noteMemberLoginStarted } from "../../src/services/memberLogin";
import { formatFrontendLogLine, logFrontendError, scrubSecrets } from "../../src/services/frontendLog";
import { desktopErrorMessage, exportDesktopCaptureDiagnostics, openKovaakScenario, storageLocationErrorMessage } from "../../src/services/desktop";
import { getManagedVideoUrl } from "../../src/platform/bridge";
import { resetDesktopRuntimeConnection } from "../../src/services/client";
import { setLocale } from "../../src/services/i18n";
import { installIpc, jsonResponse, removeIpc } from "./helpers";
import { PENDING_DEEP_LINK_KEY } from "../../src/platform/names";

afterEach(() => {
  removeIpc();
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  setLocale("zh-CN");
});

describe("sign-in links", () => {
  test.each([
    ["mirelozandit://AUTH?ticket=t1&dc=d1", { scene: "open", ticket: "t1", dc: "d1" }],
    ["mirelozandit://auth?scene=login&ticket=%20t1%20&dc=d1", { scene: "login", ticket: "t1", dc: "d1" }],
    ["mirelozandit://auth?scene=login&dc=d1", { scene: "login", ticket: null, dc: null }],
    ["mirelozandit://auth?scene=other&ticket=t&dc= ", { scene: "open", ticket: "t", dc: null }],
  ])("%s parses", (url, expected) => {
    expect(parseMemberDeepLink(url)).toMatchObject(expected);
  });

  test.each([["https://auth?ticket=t"], ["mirelozandit://login?ticket=t"], ["   "], [42], ["mirelozandit://auth?x=" + "a".repeat(2030)]])(
    "%j is refused",
    (value) => {
      expect(parseMemberDeepLink(value)).toBeNull();
    },
  );

  test("receipt lines never carry the ticket", () => {
    const line = describeMemberDeepLinkUrls(["mirelozandit://auth?scene=login&ticket=SECRET&dc=D", "junk"], "event");
    expect(line).toBe("deep-link received (event): 2 url(s) [scene=login ticket=yes dc=yes, unparsed]");
  });

  test("pending links are re-staged with a count and dropped after ten minutes", () => {
    const link = { url: "mirelozandit://auth?scene=login&ticket=t&dc=d" };
    const t0 = Date.now();
    stagePendingDeepLink(link, t0);
    stagePendingDeepLink(link, t0 + 4000);
    expect(peekPendingDeepLink(t0 + 5000)).toEqual({ url: link.url, stagedAt: t0, attempts: 1 });
    clearPendingDeepLink({ url: "other" });
    expect(peekPendingDeepLink(t0 + 5000)).not.toBeNull();
    expect(peekPendingDeepLink(t0 + 11 * 60_000)).toBeNull();
    expect(localStorage.getItem(PENDING_DEEP_LINK_KEY)).toBeNull();
    localStorage.setItem(PENDING_DEEP_LINK_KEY, "{broken");
    expect(peekPendingDeepLink()).toBeNull();
  });

  describe("settling", () => {
    let fetchMock: ReturnType<typeof vi.fn>;
    beforeEach(() => {
      resetDesktopRuntimeConnection();
      installIpc((command) => (command === "desktop_runtime_connection" ? { baseUrl: "http://127.0.0.1:1", token: "t", sidecarUrl: "http://127.0.0.1:2" } : null));
      fetchMock = vi.fn(async (url: string) =>
        url.endsWith("/exchange")
          ? jsonResponse(200, { ok: true, member: true, user: { email: "a@b.c" }, connection_ok: false, connection_message: null })
          : jsonResponse(200, { ok: true, logged_in: false }),
      );
      vi.stubGlobal("fetch", fetchMock);
    });
    const link = parseMemberDeepLink("mirelozandit://auth?scene=login&ticket=t&dc=d")!;
    const paths = () => fetchMock.mock.calls.map((c) => new URL(c[0] as string).pathname);

    test("a link arriving with no sign-in started on this device is not exchanged", async () => {
      const onRefreshed = vi.fn();
      await expect(settleMemberDeepLink(link, { onRefreshed })).resolves.toEqual({ kind: "refreshed" });
      expect(paths()).toEqual(["/v1/provider-profiles/member/me"]);
    });

    test("after a sign-in started here the ticket is exchanged and announced", async () => {
      noteMemberLoginStarted();
      const exchanged = vi.fn();
      window.addEventListener("mirelo-zandit:member-exchanged", exchanged);
      const onConnectionFailed = vi.fn();
      const result = await settleMemberDeepLink(link, { onRefreshed: vi.fn(), onConnectionFailed });
      window.removeEventListener("mirelo-zandit:member-exchanged", exchanged);
      expect(result).toEqual({ kind: "exchanged", member: true, email: "a@b.c" });
      expect(onConnectionFailed).toHaveBeenCalledWith("连接测试未通过。");
      expect(exchanged).toHaveBeenCalledTimes(1);
      expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toEqual({ ticket: "t", dc: "d" });
    });

    test("an unreachable sidecar defers the link", async () => {
      noteMemberLoginStarted();
      fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
      await expect(settleMemberDeepLink(link, { onRefreshed: vi.fn() })).resolves.toEqual({ kind: "ignored", reason: "runtime_unavailable" });
    });
  });
});

describe("frontend log", () => {
  test("one line: time, source, message cut to 2000 and flattened, tokens removed", () => {
    const token = "ab".repeat(32);
    expect(formatFrontendLogLine(5, "src", `a\nb\tc\rd ${token} x?desktop_token=${token}&y=1`)).toBe("5 [src] a b c d [redacted] x?desktop_token=[redacted]&y=1");
    expect(formatFrontendLogLine(1, "s", "x".repeat(2500))).toBe(`1 [s] ${"x".repeat(2000)}`);
    expect(scrubSecrets("f".repeat(65))).toBe("f".repeat(65));
  });

  test("sent only inside the shell, and a failing write only reaches the console", async () => {
    logFrontendError("outside", "nothing happens");
    const ipc = installIpc(() => {
      throw "frontend_log.write_failed";
    });
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    logFrontendError("update-check", "boom");
    await vi.waitFor(() => expect(consoleError).toHaveBeenCalled());
    expect(ipc.invoke.mock.calls[0][0]).toBe("desktop_append_frontend_log");
    expect(consoleError.mock.calls[0]).toEqual(["[frontend-log] 前端错误落盘失败", "前端日志写入失败"]);
    consoleError.mockRestore();
  });
});

describe("desktop bridge", () => {
  test("scenario names that are empty, too long or hold control characters never reach the shell", async () => {
    const ipc = installIpc(() => ({ status: "scenario_dispatched" }));
    for (const name of ["", "x".repeat(201), "a\tb"]) {
      expect((await openKovaakScenario(name)).status).toBe("scenario_unmapped");
    }
    expect(ipc.invoke).not.toHaveBeenCalled();
    setLocale("en-US");
    await expect(openKovaakScenario(" Pasu ")).resolves.toEqual({
      status: "scenario_dispatched",
      scenario_name: null,
      display_name: null,
      message: "KovaaK launch requested. Make sure the target scenario has loaded.",
    });
    expect(ipc.invoke).toHaveBeenCalledWith("scenario_open", { scenarioName: "Pasu" });
    removeIpc();
    expect((await openKovaakScenario("Pasu")).status).toBe("desktop_unavailable");
  });

  test("the managed-video address comes from the shell", async () => {
    expect(await getManagedVideoUrl(7)).toBeNull();
    installIpc((command) => (command === "plugin:media|base_url" ? "http://127.0.0.1:4321/secret/" : null));
    for (const bad of [0, -1, 1.5]) await expect(getManagedVideoUrl(bad)).rejects.toThrow("Analysis id is invalid");
    await expect(getManagedVideoUrl(7)).resolves.toBe("http://127.0.0.1:4321/secret/analysis/7");
  });

  test("diagnostics export: cancel gives null, shell failures are mapped", async () => {
    setLocale("en-US");
    let path: string | null = null;
    const ipc = installIpc((command) => {
      if (command === "plugin:dialog|save") return path;
      throw "diag.write_failed";
    });
    await expect(exportDesktopCaptureDiagnostics()).resolves.toBeNull();
    expect(ipc.invoke).toHaveBeenCalledTimes(1);
    path = "/tmp/d.json";
    await expect(exportDesktopCaptureDiagnostics()).rejects.toThrow("Failed to write the diagnostics bundle");
    expect(desktopErrorMessage("something.else")).toBe("something.else");
  });

  test("storage-location failures become texts", () => {
    setLocale("en-US");
    expect(storageLocationErrorMessage({ code: "storage_location.insufficient_space", requiredBytes: 3 * 1024 ** 3, availableBytes: 1536 })).toBe(
      "Not enough free space at the target: 3.0 GB required, 1.5 KB available. Free up space or pick another drive.",
    );
    expect(storageLocationErrorMessage({ code: "storage_location.insufficient_space" })).toBe(
      "Not enough free space at the target. Free up space or pick another drive.",
    );
    expect(storageLocationErrorMessage("storage_location.nested")).toBe(
      "The location can't be inside the app data directory or its parent; pick a separate folder.",
    );
    expect(storageLocationErrorMessage(42)).toBe("The storage location was not set. Please try again.");
  });
});
