/*
 * Keeps marked names exported when a library is built with hidden visibility.
 */
#pragma once
#define DISPATCH_EXPORT __attribute__((visibility("default")))
