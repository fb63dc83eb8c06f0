/*
 * Keeps marked symbols visible outside the library under -fvisibility=hidden.
 */
#pragma once

#define FBROKER_EXPORT __attribute__((visibility("default")))
