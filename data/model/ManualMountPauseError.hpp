#pragma once
// The failure of a manual mount, or of a retry, that meets an automatic
// remount the user paused. Scanners and size walks recognize it (by its
// domain, so a copy kept as a plain Error still counts) to treat an unreadable
// paused mount point as expected rather than as damage.
#include "platform/portable/Error.hpp"

namespace moorwick {

class ManualMountPauseError : public Error {
public:
    enum class Case { paused = 1, retryPaused = 2 };
    static constexpr const char* domain = "Moorwick.ManualMountPause";

    static ManualMountPauseError paused() { return ManualMountPauseError(Case::paused, "自动挂载已暂停。点击“挂载”可恢复。"); }
    static ManualMountPauseError retryPaused() {
        return ManualMountPauseError(Case::retryPaused, "自动挂载已暂停，本次未执行。请先恢复自动挂载后重试。");
    }

    Case pauseCase() const { return case_; }
    static bool matches(const Error& error) { return error.domain() == domain; }

private:
    ManualMountPauseError(Case c, const char* text) : Error(domain, static_cast<int>(c), text), case_(c) {}
    Case case_;
};

}  // namespace moorwick
