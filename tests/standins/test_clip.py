#!/usr/bin/env python3
"""The short H.264 test clip the analysis player is tried on, made with ffmpeg when first needed.

10 s of a moving test pattern at 30 frames per second, 640x360, a keyframe every second and the index at
the front, so Chromium and WebKitGTK both play it and seek in it. Nothing binary is committed: the clip is
written under the build folder (MZ_TEST_CLIP overrides the path).

usage: test_clip.py [path]   prints the clip's path, making it when missing
"""

import os
import pathlib
import subprocess
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parents[2]
DURATION_S = 10
FPS = 30
_lock = threading.Lock()


def default_path():
    configured = os.environ.get("MZ_TEST_CLIP")
    if configured:
        return pathlib.Path(configured)
    build = pathlib.Path(os.environ.get("MZ_BUILD_DIR") or ROOT / "build")
    return build / "test-media" / "analysis-clip.mp4"


def ensure_clip(path=None):
    path = pathlib.Path(path) if path else default_path()
    with _lock:
        if path.is_file() and path.stat().st_size > 0:
            return path
        path.parent.mkdir(parents=True, exist_ok=True)
        partial = path.with_name(".%s.%d.partial.mp4" % (path.name, os.getpid()))
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=%d" % FPS,
             "-t", str(DURATION_S), "-c:v", "libx264", "-profile:v", "main", "-pix_fmt", "yuv420p",
             "-g", str(FPS), "-keyint_min", str(FPS), "-sc_threshold", "0", "-movflags", "+faststart",
             str(partial)],
            check=True, timeout=120)
        os.replace(partial, path)
        return path


if __name__ == "__main__":
    print(ensure_clip(sys.argv[1] if len(sys.argv) > 1 else None))
