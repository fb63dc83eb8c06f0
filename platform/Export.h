// Symbol visibility for the deliverables. Everything is hidden by default; a
// library marks the classes and functions it offers with its own macro, which
// on this platform is simply default visibility (export and import are alike).
#pragma once

#define CALPENO_EXPORT __attribute__((visibility("default")))

#define PLATFORM_EXPORT CALPENO_EXPORT
