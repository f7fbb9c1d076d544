// The plain loops at -O3 -march=native: everything this processor has, chosen by the compiler.
#define MZ_PLAIN_LOOP convert_plain_loop_native
#include "window_capture_backend/nv12_plain_loop.inc"
