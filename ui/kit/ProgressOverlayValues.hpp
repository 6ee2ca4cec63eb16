#pragma once
// What the progress card shows, apart from the card: plain values a model
// fills and a test reads without widgets.
#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

struct ProgressOverlayValues {
    std::string title;
    int64_t current = 0;
    int64_t total = 0;
    std::string appName;
    int64_t copiedBytes = 0;
    int64_t totalBytes = 0;  // 0 or less: not known
    std::string currentFile;
    // What the work does now ("正在复制"...), translated; empty: no line.
    std::string phase;
    // The work has ended: what came of it, translated. The card then shows
    // this text instead of the progress, and its hide button reads "好".
    std::optional<std::string> result;

    // "应用 %lld / %lld" for a batch of two or more; none otherwise.
    std::optional<std::string> counterText() const;
    // copied ÷ total capped at 1 when the total is known; none (an
    // indeterminate bar) otherwise.
    std::optional<double> fraction() const;
    // The size line: copied and total, each in the unit that fits it; the
    // copied amount alone when no total is known; none when neither.
    static std::optional<std::string> formatProgress(int64_t copiedBytes, int64_t totalBytes);
};

}  // namespace moorwick
