/*
 * Marks symbols that stay exported even when a library hides symbols by default.
 */
#pragma once
#define UI_EXPORT __attribute__((visibility("default")))
