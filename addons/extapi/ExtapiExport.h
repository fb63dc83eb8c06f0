/*
 * Keeps marked functions and classes exported when the build hides symbols by default.
 */
#pragma once

#define EXTAPI_EXPORT __attribute__((visibility("default")))
