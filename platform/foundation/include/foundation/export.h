/*
 * Keeps marked symbols exported when the library hides symbols by default.
 */
#pragma once
#define FOUNDATION_EXPORT __attribute__((visibility("default")))
