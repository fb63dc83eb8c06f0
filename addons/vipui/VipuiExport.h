/*
 * Gives vipui one name for the attribute that exports its symbols.
 */
#pragma once

#define VIPUI_EXPORT __attribute__((visibility("default")))
