#pragma once
// A probe: a question whose failure its caller reads as "not known" (no value,
// false, an empty list). Only a failure is such an answer: the cancellation of
// the running task is not, and goes on to the task that was cancelled.
#include "core/jobs/CancellationError.hpp"

#include <exception>
#include <optional>
#include <type_traits>

namespace moorwick {

// The value of `step`, or nothing when it failed. A cancellation passes through.
template <typename Step>
auto probe(Step&& step) -> std::optional<std::invoke_result_t<Step&>> {
    try {
        return step();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The same for a step that answers with a value of its own when it cannot tell.
template <typename Step, typename Value>
auto probeOr(Step&& step, Value unknown) -> std::invoke_result_t<Step&> {
    if (auto answer = probe(step)) return std::move(*answer);
    return unknown;
}

}  // namespace moorwick
