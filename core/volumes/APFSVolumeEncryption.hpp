#pragma once
// What the program knows about the passphrases of its encrypted data volumes:
// the rules a passphrase must meet, the keychain items (only when the user
// asked to save one), a process-wide cache of recently verified passphrases
// that expire after 30 minutes, and per-operation caches that keep every
// passphrase an operation has seen for the operation's life. A passphrase is
// never logged, shown or put in a command line.
#include "core/jobs/OperationPassphraseCache.hpp"
#include "platform/portable/Error.hpp"
#include "platform/keychain/GenericPasswordStore.hpp"

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace moorwick {

class APFSVolumeEncryptionFailure : public Error {
public:
    enum class Case { keychain = 0, waitingForUnlock, invalidPassphrase, commandFailed, encryptionNotVerified };
    static constexpr const char* domain = "APFSVolumeEncryption.Failure";

    static APFSVolumeEncryptionFailure keychain(keychain::Status status);
    static APFSVolumeEncryptionFailure waitingForUnlock(const std::string& volume);
    static APFSVolumeEncryptionFailure invalidPassphrase();
    static APFSVolumeEncryptionFailure commandFailed();
    static APFSVolumeEncryptionFailure encryptionNotVerified();

    Case failureCase() const { return case_; }
    // The keychain status, or the volume waited for; never part of the message.
    keychain::Status keychainStatus() const { return status_; }
    const std::string& volume() const { return volume_; }

private:
    APFSVolumeEncryptionFailure(Case c, std::string text);
    Case case_;
    keychain::Status status_ = 0;
    std::string volume_;
};

bool isEncryptionFailure(const Error& error, APFSVolumeEncryptionFailure::Case c);

class APFSVolumeEncryption {
public:
    static constexpr const char* keychainService = "com.moorwick.encrypted-apfs-volume";
    static constexpr double recentLifetime = recentPassphraseLifetime;

    struct Credentials {
        std::string passphrase;
        bool saveToKeychain = false;
    };

    using PassphraseCache = TimedPassphraseCache;

    // The cache of the data operation running on this task (its session's),
    // or null outside an operation. Its entries never expire.
    static std::shared_ptr<OperationPassphraseCache> currentOperationCache();

    static void validate(const std::string& passphrase);
    static void save(const Credentials& credentials, const std::string& volumeUUID);
    static std::optional<std::string> savedPassphrase(const std::string& volumeUUID);
    static std::optional<std::string> reusablePassphrase(const std::string& volumeUUID);
    static void rememberVerifiedPassphrase(const std::string& passphrase, const std::string& volumeUUID);
    static void forgetTransientPassphrase(const std::string& volumeUUID);
    static void removeSavedPassphrase(const std::string& volumeUUID);
    // A new operation cache holding every passphrase verified in the last 30 minutes.
    static std::shared_ptr<OperationPassphraseCache> makeOperationCache();

    static PassphraseCache& recentPassphrases();

private:
    static keychain::ItemQuery query(const std::string& volumeUUID);
};

}  // namespace moorwick
