/*
 * Works out which buttons may be pressed and lets a confirmation end only once. Both cancel and
 * choose go through resolve, whose flag makes the first call win, so a second click or a late
 * cancel runs no handler.
 */
#include "ui/kit/WarningSheetModel.hpp"

#include <algorithm>

namespace moorwick {

WarningSheetModel::WarningSheetModel(WarningSheetRequest request, std::function<void()> onResolve)
    : request_(std::move(request)), onResolve_(std::move(onResolve)) {}

bool WarningSheetModel::showsAcknowledgement() const {
    return request_.acknowledgementTitle.has_value() &&
           std::any_of(request_.actions.begin(), request_.actions.end(),
                       [](const WarningAction& a) { return a.requiresAcknowledgement; });
}

bool WarningSheetModel::isActionEnabled(size_t index) const {
    if (index >= request_.actions.size()) return false;
    const auto& action = request_.actions[index];
    if (action.isDisabled) return false;
    // A gated action stays disabled when the request has no acknowledgement title: there is no box
    // to tick, so setAcknowledged(true) alone does not open it.
    return !action.requiresAcknowledgement || (acknowledged_ && showsAcknowledgement());
}

std::optional<size_t> WarningSheetModel::defaultAction() const {
    for (size_t i = 0; i < request_.actions.size(); ++i) {
        const auto& a = request_.actions[i];
        if (a.style == WarningActionStyle::preferred && a.isDefault) return i;
    }
    return std::nullopt;
}

bool WarningSheetModel::resolve() {
    if (resolved_) return false;
    // Set before the callback runs, so that a cancel or choose arriving while the dialog is being
    // removed finds the sheet already resolved.
    resolved_ = true;
    // The presenter may delete this model's view while it removes the dialog.
    auto onResolve = onResolve_;
    if (onResolve) onResolve();
    return true;
}

void WarningSheetModel::cancel() {
    // The request may be gone with the dialog once it is resolved: keep the handler.
    auto handler = request_.onCancel;
    if (resolve() && handler) handler();
}

bool WarningSheetModel::choose(size_t index) {
    if (!isActionEnabled(index)) return false;
    // Copied before resolve, as in cancel.
    auto handler = request_.actions[index].handler;
    if (!resolve()) return false;
    if (handler) handler();
    return true;
}

}  // namespace moorwick
