// Export mark of the classes and functions the usage log's tests and fuzz
// target reach beyond the YsqALM_* interface.
#pragma once
#define OSTREL_EXPORT __attribute__((visibility("default")))
