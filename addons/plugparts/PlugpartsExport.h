/*
 * Marks a declaration as visible outside the shared library, even when the build hides symbols by
 * default.
 */
#pragma once

#define PLUGPARTS_EXPORT __attribute__((visibility("default")))
