// The plain loops at -O3 for any x86-64 (SSE2), as a portable build compiles them.
#define MZ_PLAIN_LOOP convert_plain_loop
#include "window_capture_backend/nv12_plain_loop.inc"
