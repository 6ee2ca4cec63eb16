#pragma once
// The one way the program drops a failure on purpose: a best-effort step
// whose failure changes nothing the caller promises (a detail for the log, a
// clean-up after the real failure was reported, a fallback that follows).
// Every deliberate swallow reads `ignoreFailure`, so each one can be found,
// and the comment above it says why losing the failure is safe. Only the
// named failure types are dropped; anything else still reaches the caller.
#include "platform/portable/Error.hpp"

#include <utility>

namespace moorwick {
namespace ignore_failure_detail {

template <typename Step>
void run(Step& step) {
    step();
}

template <typename First, typename... Rest, typename Step>
void run(Step& step) {
    try {
        run<Rest...>(step);
    } catch (const First&) {
    }
}

}  // namespace ignore_failure_detail

// Runs `step`, dropping a failure of one of the `Failures` (Error when none is named).
template <typename... Failures, typename Step>
void ignoreFailure(Step&& step) {
    if constexpr (sizeof...(Failures) == 0) ignore_failure_detail::run<Error>(step);
    else ignore_failure_detail::run<Failures...>(step);
}

}  // namespace moorwick
