// The shell's managed-video address for browser tests: serves the stand-in test clip with byte ranges
// under a per-run token path, as the shell's loopback media server does, to the page's own reads of the
// clip too (its headers let any origin read the answer and its Content-Range).
import { execFileSync } from "node:child_process";
import { createServer, type Server } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const MAKE_CLIP = join(import.meta.dirname, "..", "..", "..", "tests", "standins", "test_clip.py");

export interface MediaServer {
  baseUrl: string;
  /** Requests seen, as "<path> <range header or ->". */
  requests: string[];
  close: () => Promise<void>;
}

/** The test clip's path, made with ffmpeg when missing. */
export function testClip(): string {
  return execFileSync("python3", [MAKE_CLIP], { encoding: "utf8" }).trim();
}

export async function startMediaServer(videos: Record<number, string>): Promise<MediaServer> {
  const token = "media-token";
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    requests.push(`${req.url} ${req.headers.range ?? "-"}`);
    const m = new RegExp(`^/${token}/analysis/([1-9][0-9]*)$`).exec(req.url ?? "");
    const file = m ? videos[Number(m[1])] : undefined;
    if (!file) {
      res.writeHead(404, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" }).end('{"error":"not_found"}');
      return;
    }
    const body = readFileSync(file);
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
    if (!range) {
      res
        .writeHead(200, { "Content-Type": "video/mp4", "Accept-Ranges": "bytes", "Access-Control-Allow-Origin": "*", "Content-Length": body.length })
        .end(req.method === "HEAD" ? undefined : body);
      return;
    }
    const start = range[1] ? Number(range[1]) : Math.max(0, body.length - Number(range[2]));
    const end = Math.min(body.length - 1, range[1] && range[2] ? Number(range[2]) : body.length - 1, start + 1_023_999);
    res.writeHead(206, {
      "Content-Type": "video/mp4",
      "Accept-Ranges": "bytes",
      "Access-Control-Allow-Origin": "*",
      "Content-Range": `bytes ${start}-${end}/${body.length}`,
      "Content-Length": end - start + 1,
      "Access-Control-Expose-Headers": "content-range",
    });
    res.end(req.method === "HEAD" ? undefined : body.subarray(start, end + 1));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    baseUrl: `http://127.0.0.1:${port}/${token}`,
    requests,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
