// Reads byte ranges of the clip the player shows, for the sample table reader: from the shell's loopback
// media address by HTTP ranges, or from the blob the browser preview plays.
import type { ByteReader } from "./mp4FrameTimes";

// Longer reads come in parts of at most this many bytes, each a request of its own.
const PART_BYTES = 1_000_000;
// A request that has not answered in this time will not: the times stay unknown.
const REQUEST_TIMEOUT_MS = 15_000;
// A server that ignores ranges sends the file from its start: read that far at most.
const MAX_WHOLE_FILE_PREFIX = 32 * 1024 * 1024;

function contentRangeStart(value: string | null): number | undefined {
  const match = value && /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(value.trim());
  return match ? Number(match[1]) : undefined;
}

/** Reads `[offset, offset + length)` of the body, from `skip` bytes in, then stops the download. */
async function takeFromBody(response: Response, skip: number, length: number): Promise<Uint8Array | undefined> {
  if (!response.body) return undefined;
  const out = new Uint8Array(length);
  let filled = 0;
  let seen = 0;
  const reader = response.body.getReader();
  try {
    while (filled < length) {
      const { done, value } = await reader.read();
      if (done) break;
      const from = Math.max(0, skip - seen);
      const part = value.subarray(from, from + (length - filled));
      out.set(part, filled);
      filled += part.length;
      seen += value.length;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  return out.subarray(0, filled);
}

async function fetchPart(url: string, offset: number, length: number, signal: AbortSignal): Promise<Uint8Array | undefined> {
  const response = await fetch(url, { headers: { Range: `bytes=${offset}-${offset + length - 1}` }, signal, cache: "no-store" });
  if (response.status === 206) {
    if (contentRangeStart(response.headers.get("Content-Range")) !== offset) {
      // A server that does not say where its part starts: only a part from the start is taken on trust.
      if (offset !== 0 || response.headers.get("Content-Range") !== null) return undefined;
    }
    return takeFromBody(response, 0, length);
  }
  if (response.status === 200 && offset + length <= MAX_WHOLE_FILE_PREFIX) return takeFromBody(response, offset, length);
  // 416: the offset is past the end.
  return response.status === 416 ? new Uint8Array(0) : undefined;
}

/**
 * A reader of `url` by HTTP ranges, in parts the shell's server answers; fewer bytes at the end of the
 * file. Each request gives up after a while, and all stop when `signal` aborts.
 */
export function rangeReader(url: string, signal: AbortSignal): ByteReader {
  return async (offset, length) => {
    const out = new Uint8Array(length);
    let filled = 0;
    while (filled < length) {
      if (signal.aborted) return undefined;
      const request = new AbortController();
      const stop = () => request.abort();
      signal.addEventListener("abort", stop);
      const timer = setTimeout(stop, REQUEST_TIMEOUT_MS);
      try {
        const part = await fetchPart(url, offset + filled, Math.min(PART_BYTES, length - filled), request.signal);
        if (!part) return undefined;
        out.set(part, filled);
        filled += part.length;
        if (part.length === 0) break;
      } finally {
        clearTimeout(timer);
        signal.removeEventListener("abort", stop);
      }
    }
    return out.subarray(0, filled);
  };
}

/** A reader of a blob's bytes (the browser preview's clip), which needs no request. */
export function blobReader(blob: Blob): ByteReader {
  return async (offset, length) => new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
}
