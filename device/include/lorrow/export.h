/*
 * Gives marked device layer symbols default visibility, whatever the build's setting.
 */
#pragma once
#define LORROW_EXPORT __attribute__((visibility("default")))
