// A scripted scan engine for the driver's tests: a table of the 28 engine
// functions that records every call by name and forwards it to the real
// engine unless the test overrode that function.
//
//   coretest::FakeEngine engine;
//   engine.Override<&SCM_InitializeScanModule>([] { return (unsigned char)0; });
//   core::m_ScanEngine.LoadModule(engine.Table());
//
// One FakeEngine lives at a time; its destructor drops every override.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_table.h"

namespace coretest {

namespace detail {

std::mutex& FakeEngineMutex();
void RecordEngineCall(const char* name);
void ResetAllEngineHooks();

template <auto F>
struct EngineHook;

template <typename R, typename... A, R (*F)(A...)>
struct EngineHook<F> {
    static inline std::function<R(A...)> hook;
    static inline const char* name = "";

    static R Call(A... args) {
        RecordEngineCall(name);
        std::function<R(A...)> h;
        {
            std::lock_guard lock(FakeEngineMutex());
            h = hook;
        }
        return h ? h(args...) : F(args...);
    }
    static void Set(std::function<R(A...)> fn) {
        std::lock_guard lock(FakeEngineMutex());
        hook = std::move(fn);
    }
};

}  // namespace detail

class FakeEngine {
  public:
    FakeEngine();
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // The table that calls through this fake.
    core::ScanEngineFunctions Table() const;

    // Replaces the engine function F by fn (until the fake ends).
    template <auto F, typename Fn>
    void Override(Fn fn) {
        detail::EngineHook<F>::Set(std::move(fn));
    }

    // The names of the engine functions called, in order ("SCM_StartXform").
    std::vector<std::string> Calls() const;
    bool Called(std::string_view name) const;
    void ClearCalls();
};

}  // namespace coretest
