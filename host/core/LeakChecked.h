#ifndef HOST_LEAK_CHECKED_H
#define HOST_LEAK_CHECKED_H

// Whether this build runs LeakSanitizer's check as a process exits: the
// checker traces the process from a child of its own, so the host and its
// workers, which otherwise shut tracing out, let it in there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define SEPIA_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SEPIA_LEAK_CHECKED)
#define SEPIA_LEAK_CHECKED 1
#endif

#if defined(SEPIA_LEAK_CHECKED)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif

#endif  // HOST_LEAK_CHECKED_H
