#pragma once
// The state of one confirmation dialog apart from its widgets: which buttons
// are enabled, which one answers Return, and the order in which a choice is
// carried out (the dialog goes away first, then the chosen handler runs, so a
// handler may present a follow-up request in its place).
#include "core/shared/WarningSheetRequest.hpp"

#include <functional>
#include <optional>

namespace moorwick {

class WarningSheetModel {
public:
    WarningSheetModel(WarningSheetRequest request, std::function<void()> onResolve);

    const WarningSheetRequest& request() const { return request_; }

    bool acknowledged() const { return acknowledged_; }
    void setAcknowledged(bool acknowledged) { acknowledged_ = acknowledged; }

    // The check box shows only when it has a title and gates some action.
    bool showsAcknowledgement() const;
    bool isActionEnabled(size_t index) const;
    // The action Return presses: the first preferred action marked default.
    std::optional<size_t> defaultAction() const;

    // Cancel: the dialog goes away, then `onCancel`. Never disabled.
    void cancel();
    // The action, when enabled: the dialog goes away, then its handler.
    // Returns whether it ran.
    bool choose(size_t index);
    bool isResolved() const { return resolved_; }

private:
    bool resolve();
    WarningSheetRequest request_;
    std::function<void()> onResolve_;
    bool acknowledged_ = false;
    bool resolved_ = false;
};

}  // namespace moorwick
