// Where the player's video comes from: the shell's managed address on the desktop, a blob in the browser
// preview; read again on retry, released when replaced or unmounted.
import { useEffect, useRef, useState } from "react";
import { getAnalysisVideoBlob } from "../../services/api";
import type { AnalysisView } from "./analysisView";
import { getManagedVideoUrl, isDesktopRuntime } from "../../platform/bridge";

export function useVideoSource(analysisId: number, kind: AnalysisView["video"]["kind"]) {
  const objectUrl = useRef<string | null>(null);
  const [src, setSrc] = useState<string | null>(null);
  // The bytes behind a blob address, for reading the clip's frame times without fetching it again.
  const [blob, setBlob] = useState<Blob | null>(null);
  const [loading, setLoading] = useState(kind === "seekable");
  const [failed, setFailed] = useState(false);
  const [reload, setReload] = useState(0);
  const [aspect, setAspect] = useState<number | null>(null);

  const releaseObjectUrl = () => {
    if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
    objectUrl.current = null;
  };
  useEffect(() => {
    if (kind === "native-only") return;
    setLoading(true);
    setFailed(false);
    setAspect(null);
    if (kind === "unavailable") {
      releaseObjectUrl();
      setSrc(null);
      setLoading(false);
      return;
    }
    releaseObjectUrl();
    let live = true;
    (async () => {
      try {
        let url: string;
        let bytes: Blob | null = null;
        if (isDesktopRuntime()) {
          const managed = await getManagedVideoUrl(analysisId);
          if (!managed) throw new Error("no managed video address");
          url = managed;
        } else {
          const blob = await getAnalysisVideoBlob(analysisId);
          url = URL.createObjectURL(blob);
          if (!live) {
            URL.revokeObjectURL(url);
            return;
          }
          objectUrl.current = url;
          bytes = blob;
        }
        if (!live) return;
        setSrc(url);
        setBlob(bytes);
        setLoading(false);
      } catch {
        if (!live) return;
        setSrc(null);
        setFailed(true);
        setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [analysisId, kind, reload]);
  useEffect(() => () => releaseObjectUrl(), []);

  return {
    src,
    blob,
    loading,
    failed,
    aspect,
    setAspect,
    /** The element could not play the source. */
    fail: () => {
      setSrc(null);
      setFailed(true);
    },
    retry: () => setReload((n) => n + 1),
  };
}
