#pragma once
// Whether this test program is built with the address or thread sanitizer. They slow every allocation,
// lock and thread switch (the thread sanitizer many times over), so a bound on wall-clock latency says
// nothing about the code there; such a bound is one thing a test may leave out under them. The other:
// under the thread sanitizer a forked child of a threaded test may not start threads of its own (the
// sanitizer ends it), so a test built on such children runs in the plain and address-sanitizer builds.
namespace mz::sanitizers {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSlowed = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSlowed = true;
#else
inline constexpr bool kSlowed = false;
#endif
#else
inline constexpr bool kSlowed = false;
#endif

} // namespace mz::sanitizers
