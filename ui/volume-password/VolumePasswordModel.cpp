/*
 * Holds the typed passwords and runs their confirmation. Setters store a value and announce it
 * through onChange; confirm checks the values, passes a copy to the caller's action through the
 * runner, and takes the outcome in a second callback. The working flag bars another confirm until
 * then.
 */
#include "ui/volume-password/VolumePasswordModel.hpp"

#include "core/l10n/Localization.hpp"

#include <cstring>
#include <string.h>

namespace moorwick {

// Confirm relies on weak_from_this, which works only when a shared_ptr owns the object, so this is
// the way to create one.
std::shared_ptr<VolumePasswordModel> VolumePasswordModel::make(bool isCreating, Confirm onConfirm, BackgroundRunner run) {
    return std::shared_ptr<VolumePasswordModel>(new VolumePasswordModel(isCreating, std::move(onConfirm), std::move(run)));
}

VolumePasswordModel::VolumePasswordModel(bool isCreating, Confirm onConfirm, BackgroundRunner run)
    : isCreating_(isCreating), onConfirm_(std::move(onConfirm)), run_(std::move(run)) {}

VolumePasswordModel::~VolumePasswordModel() {
    eraseSecret(passphrase_);
    eraseSecret(confirmation_);
}

void VolumePasswordModel::setPassphrase(std::string text) {
    // Erased before the assignment, which could otherwise release the old characters unerased.
    eraseSecret(passphrase_);
    passphrase_ = std::move(text);
    changed();
}

void VolumePasswordModel::setConfirmation(std::string text) {
    eraseSecret(confirmation_);
    confirmation_ = std::move(text);
    changed();
}

void VolumePasswordModel::setSaveToKeychain(bool save) {
    saveToKeychain_ = save;
    changed();
}

// Two different entries still pass here; confirm reports the mismatch.
bool VolumePasswordModel::canConfirm() const {
    if (isWorking_ || passphrase_.empty()) return false;
    return !isCreating_ || !confirmation_.empty();
}

void VolumePasswordModel::changed() {
    if (onChange) onChange();
}

void VolumePasswordModel::confirm() {
    if (!canConfirm()) return;
    errorMessage_.reset();
    try {
        APFSVolumeEncryption::validate(passphrase_);
    } catch (const Error& e) {
        errorMessage_ = localizedDescription(e);
        changed();
        return;
    }
    if (isCreating_ && passphrase_ != confirmation_) {
        errorMessage_ = localized("两次输入的密码不一致。");
        changed();
        return;
    }
    // A separate copy, so edits to the fields during the work do not reach the action.
    auto credentials = std::make_shared<APFSVolumeEncryption::Credentials>();
    credentials->passphrase = passphrase_;
    credentials->saveToKeychain = saveToKeychain_;
    isWorking_ = true;
    changed();
    auto failure = std::make_shared<std::optional<std::string>>();
    auto action = onConfirm_;
    // If the model is gone before the work ends, the action still runs and its result is dropped.
    std::weak_ptr<VolumePasswordModel> weak = weak_from_this();
    run_(
        [action, credentials, failure] {
            // The failure is carried as text to the second callback, which alone touches the
            // model.
            try {
                if (action) action(*credentials);
            } catch (const Error& e) {
                *failure = localizedDescription(e);
            } catch (const std::exception& e) {
                *failure = std::string(e.what());
            }
            eraseSecret(credentials->passphrase);
        },
        [weak, failure] {
            auto self = weak.lock();
            if (!self) return;
            self->isWorking_ = false;
            if (*failure) {
                // The fields keep what was typed, so it can be corrected.
                self->errorMessage_ = **failure;
            } else {
                eraseSecret(self->passphrase_);
                eraseSecret(self->confirmation_);
            }
            self->changed();
        });
}

}  // namespace moorwick
