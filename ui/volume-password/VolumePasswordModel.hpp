#pragma once
// The state of the sheet that asks for the password of an encrypted data
// volume: set a new one (typed twice) or unlock an existing one. The password
// is checked, handed to the caller's action and never written anywhere by
// the sheet; it is kept in the keychain only when the user leaves that
// choice on and the caller saves it there.
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/SecretErasure.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moorwick {

class VolumePasswordModel : public std::enable_shared_from_this<VolumePasswordModel> {
public:
    // The caller's use of the password; runs away from the interface thread
    // and reports a failure by throwing.
    using Confirm = std::function<void(const APFSVolumeEncryption::Credentials&)>;

    static std::shared_ptr<VolumePasswordModel> make(bool isCreating, Confirm onConfirm,
                                                     BackgroundRunner run = runInBackground);
    ~VolumePasswordModel();

    bool isCreating() const { return isCreating_; }
    const std::string& passphrase() const { return passphrase_; }
    const std::string& confirmation() const { return confirmation_; }
    bool saveToKeychain() const { return saveToKeychain_; }
    bool isWorking() const { return isWorking_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    void setPassphrase(std::string text);
    void setConfirmation(std::string text);
    void setSaveToKeychain(bool save);

    bool canConfirm() const;
    // Creating without saving to the keychain: the user must keep the password.
    bool showsForgetWarning() const { return isCreating_ && !saveToKeychain_; }
    // Checks the password and, when it is acceptable, hands it to the action.
    void confirm();

    std::function<void()> onChange;

private:
    VolumePasswordModel(bool isCreating, Confirm onConfirm, BackgroundRunner run);
    void changed();

    bool isCreating_;
    Confirm onConfirm_;
    BackgroundRunner run_;
    std::string passphrase_;
    std::string confirmation_;
    bool saveToKeychain_ = true;
    bool isWorking_ = false;
    std::optional<std::string> errorMessage_;
};

}  // namespace moorwick
