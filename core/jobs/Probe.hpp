#pragma once
// A probe: a question whose failure its caller reads as "not known" (no value,
// false, an empty list). Only a failure is such an answer: the cancellation of
// the running task is not, and goes on to the task that was cancelled.
#include "core/jobs/CancellationError.hpp"
#include "core/log/AppLogger.hpp"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace moorwick {

// The value of `step`, or nothing when it failed; `failed` hears the failure
// first (to keep its cause in the log). A cancellation passes through.
template <typename Step, typename Failed>
auto probe(Step&& step, Failed&& failed) -> std::optional<std::invoke_result_t<Step&>> {
    try {
        return step();
    } catch (const std::exception& failure) {
        // Matched by what it is, not by its type: a cancellation copied into a
        // plain error is still one.
        if (CancellationError::matches(failure)) throw;
        failed(failure);
        return std::nullopt;
    }
}

template <typename Step>
auto probe(Step&& step) -> std::optional<std::invoke_result_t<Step&>> {
    return probe(step, [](const std::exception&) {});
}

// A failure handler that keeps the cause: one WARN entry saying what could
// not be told, the given details and the error's (domain, code, path).
inline auto logsCause(LogText what, LogDetails details = {}) {
    return [what = std::move(what), details = std::move(details)](const std::exception& failure) {
        LogDetails entry = details;
        if (auto* error = dynamic_cast<const Error*>(&failure)) {
            for (auto& detail : AppLogger::errorDetails(*error)) entry.push_back(std::move(detail));
        } else {
            entry.emplace_back("error", failure.what());
        }
        AppLogger::shared().logContext(what, entry, LogLevel::warn);
    };
}

// The same for a step that answers with a value of its own when it cannot tell.
template <typename Step, typename Value, typename Failed>
auto probeOr(Step&& step, Value unknown, Failed&& failed) -> std::invoke_result_t<Step&> {
    if (auto answer = probe(step, failed)) return std::move(*answer);
    return unknown;
}

template <typename Step, typename Value>
auto probeOr(Step&& step, Value unknown) -> std::invoke_result_t<Step&> {
    return probeOr(step, std::move(unknown), [](const std::exception&) {});
}

}  // namespace moorwick
