// Runs code that raises the module's errors (SVM_CHECK) and returns the raised
// code, 0 when nothing was raised: how an operation turns its inner failures
// into its result.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <new>

#include "foundation/error.h"
#include "quenby/svm_check.h"

namespace quenby {

template <class F>
std::uint32_t CatchCode(F&& body) {
    try {
        body();
        return 0;
    } catch (const foundation::CodeError& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return SVM_ERR_NO_MEMORY;
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind
    } catch (...) {
        return SVM_ERR_FILE_FORMAT;
    }
}

}  // namespace quenby
