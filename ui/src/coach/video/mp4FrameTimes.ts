// The presentation times of an MP4 clip's video frames, read from its sample table, for players that
// never say which frame they show. Only the boxes on the way to the video track's timing are read,
// through a byte reader (HTTP ranges, a blob), and anything malformed, truncated or too large reads as
// unknown: a clip is outside data.

/** Up to `length` bytes from `offset`; fewer at the end of the file, undefined when they cannot be read. */
export type ByteReader = (offset: number, length: number) => Promise<Uint8Array | undefined>;

/** A clip's frame presentation times in seconds, ascending, from the first frame shown. */
export interface ClipFrames {
  /** Where each frame starts. */
  starts: number[];
  /** Where the last frame ends. */
  end: number;
}

// A movie box larger than this is not one of ours to read (a 5-minute capture's is well under 1 MB).
export const MAX_MOOV_BYTES = 16 * 1024 * 1024;
const MAX_TOP_LEVEL_BOXES = 64;
// An hour at 120 frames a second.
const MAX_SAMPLES = 432_000;
const MAX_EDITS = 64;

interface Box {
  type: string;
  /** Start of the payload within the buffer or file. */
  body: number;
  /** End of the box. */
  end: number;
}

function fail(): never {
  throw new RangeError("malformed MP4");
}

/** Big-endian reads that fail (as malformed) past the end instead of reading garbage. */
class Bytes {
  private readonly view: DataView;
  constructor(readonly bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  get length() {
    return this.bytes.length;
  }
  private check(at: number, size: number) {
    if (at < 0 || at + size > this.bytes.length) fail();
  }
  u8(at: number) {
    this.check(at, 1);
    return this.view.getUint8(at);
  }
  u32(at: number) {
    this.check(at, 4);
    return this.view.getUint32(at);
  }
  i32(at: number) {
    this.check(at, 4);
    return this.view.getInt32(at);
  }
  u64(at: number) {
    this.check(at, 8);
    const value = this.view.getBigUint64(at);
    if (value > BigInt(Number.MAX_SAFE_INTEGER)) fail();
    return Number(value);
  }
  i64(at: number) {
    this.check(at, 8);
    const value = this.view.getBigInt64(at);
    if (value > BigInt(Number.MAX_SAFE_INTEGER) || value < BigInt(Number.MIN_SAFE_INTEGER)) fail();
    return Number(value);
  }
  text(at: number, size: number) {
    this.check(at, size);
    return String.fromCharCode(...this.bytes.subarray(at, at + size));
  }
}

/** A box header at `at`: its type, its size (0: to the end of the file) and its own length. */
function headerAt(bytes: Bytes, at: number): { type: string; size: number; header: number } {
  const size32 = bytes.u32(at);
  const type = bytes.text(at + 4, 4);
  const header = size32 === 1 ? 16 : 8;
  const size = size32 === 1 ? bytes.u64(at + 8) : size32;
  // Only a 32-bit size of 0 means "to the end"; a 64-bit one of 0 is malformed.
  if (size32 !== 0 && size < header) fail();
  return { type, size, header };
}

/** The box whose header starts at `at` (within `limit`); `fileEnd` stands for size 0 (to the end). */
function boxAt(bytes: Bytes, at: number, limit: number, fileEnd = limit): Box {
  const { type, size: stated, header } = headerAt(bytes, at);
  const size = stated === 0 ? fileEnd - at : stated;
  if (size < header || at + size > limit) fail();
  return { type, body: at + header, end: at + size };
}

function children(bytes: Bytes, parent: Box): Box[] {
  const out: Box[] = [];
  for (let at = parent.body; at + 8 <= parent.end;) {
    const box = boxAt(bytes, at, parent.end);
    out.push(box);
    at = box.end;
  }
  return out;
}

function child(bytes: Bytes, parent: Box, type: string): Box | undefined {
  return children(bytes, parent).find((box) => box.type === type);
}

/** A full box's version and where its fields start. */
function fullBox(bytes: Bytes, box: Box): { version: number; fields: number } {
  return { version: bytes.u8(box.body), fields: box.body + 4 };
}

/** The timescale of an mvhd or mdhd box (its fields differ only in width by version). */
function timescaleOf(bytes: Bytes, box: Box): number {
  const { version, fields } = fullBox(bytes, box);
  const timescale = bytes.u32(fields + (version === 1 ? 16 : 8));
  if (timescale === 0) fail();
  return timescale;
}

/** Run-length tables (stts, ctts): `count` then pairs of (sample count, value). */
function runs(bytes: Bytes, box: Box, signed: boolean): Array<[number, number]> {
  const { fields } = fullBox(bytes, box);
  const count = bytes.u32(fields);
  if (fields + 4 + count * 8 > box.end) fail();
  const out: Array<[number, number]> = [];
  for (let i = 0; i < count; i += 1) {
    const at = fields + 4 + i * 8;
    out.push([bytes.u32(at), signed ? bytes.i32(at + 4) : bytes.u32(at + 4)]);
  }
  return out;
}

interface Edit {
  /** In the movie's timescale. */
  duration: number;
  /** In the track's timescale; -1 for an empty edit. */
  mediaTime: number;
}

function edits(bytes: Bytes, box: Box): Edit[] {
  const { version, fields } = fullBox(bytes, box);
  const count = bytes.u32(fields);
  if (count > MAX_EDITS) fail();
  const entry = version === 1 ? 20 : 12;
  const out: Edit[] = [];
  for (let i = 0; i < count; i += 1) {
    const at = fields + 4 + i * entry;
    if (version === 1) out.push({ duration: bytes.u64(at), mediaTime: bytes.i64(at + 8) });
    else out.push({ duration: bytes.u32(at), mediaTime: bytes.i32(at + 4) });
  }
  return out;
}

function isVideoTrack(bytes: Bytes, mdia: Box): boolean {
  const hdlr = child(bytes, mdia, "hdlr");
  // version/flags, pre_defined, then the handler type.
  return hdlr !== undefined && bytes.text(hdlr.body + 8, 4) === "vide";
}

/** The frame times of the first video track of a whole moov box (header included), or undefined. */
export function frameTimesFromMoov(moov: Uint8Array): ClipFrames | undefined {
  try {
    return readMoov(new Bytes(moov));
  } catch {
    return undefined;
  }
}

function readMoov(bytes: Bytes): ClipFrames | undefined {
  const moov = boxAt(bytes, 0, bytes.length);
  if (moov.type !== "moov") return undefined;
  const mvhd = child(bytes, moov, "mvhd");
  if (!mvhd) return undefined;
  const movieScale = timescaleOf(bytes, mvhd);
  for (const trak of children(bytes, moov)) {
    if (trak.type !== "trak") continue;
    const mdia = child(bytes, trak, "mdia");
    if (!mdia || !isVideoTrack(bytes, mdia)) continue;
    const mdhd = child(bytes, mdia, "mdhd");
    const minf = child(bytes, mdia, "minf");
    const stbl = minf && child(bytes, minf, "stbl");
    const stts = stbl && child(bytes, stbl, "stts");
    if (!mdhd || !stbl || !stts) return undefined;
    const ctts = child(bytes, stbl, "ctts");
    const edts = child(bytes, trak, "edts");
    const elst = edts && child(bytes, edts, "elst");
    return presentationTimes(timescaleOf(bytes, mdhd), movieScale, runs(bytes, stts, false), ctts ? runs(bytes, ctts, true) : [], elst ? edits(bytes, elst) : []);
  }
  return undefined;
}

function presentationTimes(
  scale: number,
  movieScale: number,
  decodeDeltas: Array<[number, number]>,
  offsets: Array<[number, number]>,
  editList: Edit[],
): ClipFrames | undefined {
  const total = decodeDeltas.reduce((sum, [count]) => sum + count, 0);
  if (total === 0 || total > MAX_SAMPLES) return undefined;
  // Composition times in the track's timescale, each frame with its decode delta as its length.
  const frames: Array<{ at: number; length: number }> = [];
  let decode = 0;
  let run = 0;
  let usedOfRun = 0;
  for (const [count, delta] of decodeDeltas) {
    for (let i = 0; i < count; i += 1) {
      while (run < offsets.length && usedOfRun >= offsets[run][0]) {
        run += 1;
        usedOfRun = 0;
      }
      usedOfRun += 1;
      frames.push({ at: decode + (run < offsets.length ? offsets[run][1] : 0), length: delta });
      decode += delta;
    }
  }
  frames.sort((a, b) => a.at - b.at);
  // Leading empty edits delay the clip; the first media edit says where in the track it starts (without
  // one, the track's times are the clip's).
  let delay = 0;
  let mediaStart = 0;
  let mediaEnd = Infinity;
  for (const edit of editList) {
    if (edit.mediaTime === -1) {
      delay += edit.duration / movieScale;
      continue;
    }
    mediaStart = edit.mediaTime;
    if (edit.duration > 0) mediaEnd = mediaStart + (edit.duration / movieScale) * scale;
    break;
  }
  const starts: number[] = [];
  let end = delay;
  for (let i = 0; i < frames.length; i += 1) {
    const frameEnd = i + 1 < frames.length ? frames[i + 1].at : frames[i].at + frames[i].length;
    // A frame before the edit's start shows from it on if it lasts past it (its start is then the clip's).
    if (frameEnd <= mediaStart || frames[i].at >= mediaEnd) continue;
    starts.push(delay + (Math.max(frames[i].at, mediaStart) - mediaStart) / scale);
    end = delay + (Math.min(frameEnd, mediaEnd) - mediaStart) / scale;
  }
  if (starts.length === 0 || !starts.every(Number.isFinite) || !Number.isFinite(end)) return undefined;
  return { starts, end };
}

/**
 * The frame times of the clip `read` reaches: walks the top-level boxes to the movie box (at the start
 * as our writer puts it, or after the media data) and reads at most MAX_MOOV_BYTES of it. Undefined when
 * unknown; never throws for the file's sake (a failing reader reads as unknown too).
 */
export async function readClipFrameTimes(read: ByteReader): Promise<ClipFrames | undefined> {
  try {
    let at = 0;
    for (let i = 0; i < MAX_TOP_LEVEL_BOXES; i += 1) {
      const head = await read(at, 16);
      if (!head || head.length < 8) return undefined;
      const { type, size } = headerAt(new Bytes(head), 0);
      // A box to the end of the file: only the movie box itself could be read so, and has its size.
      if (size === 0) return undefined;
      if (type === "moov") {
        if (size > MAX_MOOV_BYTES) return undefined;
        const moov = await read(at, size);
        return moov && moov.length === size ? frameTimesFromMoov(moov) : undefined;
      }
      at += size;
    }
    return undefined;
  } catch {
    // Malformed, or a reader that threw (network, aborted): unknown as well.
    return undefined;
  }
}
