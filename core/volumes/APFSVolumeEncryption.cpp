/*
 * Finds, keeps and drops the passphrases of encrypted volumes, and builds the errors that report
 * encryption trouble. A passphrase can sit in three places: the cache of the current transfer
 * session, the process's recent passphrases and the keychain. Lookups try them in that order and
 * copy a hit back into the two caches, while saving fills the caches first and writes the keychain
 * only on request. The session cache is shared state, so its entries are touched here only under
 * its own lock. Volume UUIDs are uppercased before they serve as a session cache key or in a
 * keychain query.
 */
#include "core/volumes/APFSVolumeEncryption.hpp"

#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Utf8Text.hpp"

#include <algorithm>
#include <cctype>

namespace moorwick {
namespace {

// Returns a copy made while the lock is held, so the caller can use the value after another thread
// changes or erases the entry. A UUID given as "ab-1" finds an entry stored under "AB-1".
std::optional<std::string> operationValue(OperationPassphraseCache& cache, const std::string& volumeUUID) {
    std::lock_guard lock(cache.lock);
    auto it = cache.entries.find(ascii_case::uppercased(volumeUUID));
    if (it == cache.entries.end()) return std::nullopt;
    return it->second;
}

void operationRemember(OperationPassphraseCache& cache, const std::string& passphrase, const std::string& volumeUUID) {
    std::lock_guard lock(cache.lock);
    cache.entries[ascii_case::uppercased(volumeUUID)] = passphrase;
}

void operationForget(OperationPassphraseCache& cache, const std::string& volumeUUID) {
    std::lock_guard lock(cache.lock);
    cache.entries.erase(ascii_case::uppercased(volumeUUID));
}

}  // namespace

APFSVolumeEncryptionFailure::APFSVolumeEncryptionFailure(Case c, std::string text)
    : Error(domain, static_cast<int>(c), std::move(text)), case_(c) {}

APFSVolumeEncryptionFailure APFSVolumeEncryptionFailure::keychain(keychain::Status status) {
    // The status is kept twice, as a number in the object and as decimal text in the user info,
    // because the message itself is the same for every status.
    APFSVolumeEncryptionFailure f(Case::keychain, "密码未能保存到本机钥匙串，已停止操作。请重试或取消保存密码。");
    f.status_ = status;
    f.withUserInfo("OSStatus", std::to_string(status));
    return f;
}

APFSVolumeEncryptionFailure APFSVolumeEncryptionFailure::waitingForUnlock(const std::string& volume) {
    APFSVolumeEncryptionFailure f(Case::waitingForUnlock, "等待解锁：请解锁数据卷后重试。");
    f.volume_ = volume;
    return f;
}

APFSVolumeEncryptionFailure APFSVolumeEncryptionFailure::invalidPassphrase() {
    return {Case::invalidPassphrase, "密码不能为空，且不能包含换行或空字符，长度不能超过 1024 字节。"};
}

APFSVolumeEncryptionFailure APFSVolumeEncryptionFailure::commandFailed() {
    return {Case::commandFailed, "加密卷操作失败，请检查密码和磁盘访问权限后重试。"};
}

APFSVolumeEncryptionFailure APFSVolumeEncryptionFailure::encryptionNotVerified() {
    return {Case::encryptionNotVerified, "无法确认新数据卷已加密，已停止复制，原数据仍保留。"};
}

bool isEncryptionFailure(const Error& error, APFSVolumeEncryptionFailure::Case c) {
    // The code is just the number of the case, so another domain's error could carry the same one;
    // the domain has to match as well.
    return error.domain() == APFSVolumeEncryptionFailure::domain && error.code() == static_cast<int>(c);
}

// MARK: cache

std::shared_ptr<OperationPassphraseCache> APFSVolumeEncryption::currentOperationCache() {
    auto session = DataTransferSession::current();
    // Null outside a transfer session; callers then work with the other stores alone.
    return session ? session->volumePassphrases() : nullptr;
}

APFSVolumeEncryption::PassphraseCache& APFSVolumeEncryption::recentPassphrases() { return recentVolumePassphrases(); }

// MARK: operations

void APFSVolumeEncryption::validate(const std::string& passphrase) {
    // The explicit length 3 keeps the null character in the search set; without it the string
    // would end before that character. The limit counts bytes, not characters: 1024 passes and
    // 1025 is refused, so 342 characters of three bytes each (1026) are too long.
    if (passphrase.empty() || passphrase.size() > 1024 || passphrase.find_first_of(std::string("\n\r\0", 3)) !=
                                                              std::string::npos)
        throw APFSVolumeEncryptionFailure::invalidPassphrase();
}

keychain::ItemQuery APFSVolumeEncryption::query(const std::string& volumeUUID) {
    return keychain::ItemQuery{keychainService, ascii_case::uppercased(volumeUUID), false};
}

std::shared_ptr<OperationPassphraseCache> APFSVolumeEncryption::makeOperationCache() {
    return makeSeededOperationPassphraseCache();
}

void APFSVolumeEncryption::rememberVerifiedPassphrase(const std::string& passphrase, const std::string& volumeUUID) {
    recentPassphrases().remember(passphrase, volumeUUID);
    if (auto operation = currentOperationCache()) operationRemember(*operation, passphrase, volumeUUID);
}

void APFSVolumeEncryption::forgetTransientPassphrase(const std::string& volumeUUID) {
    recentPassphrases().forget(volumeUUID);
    if (auto operation = currentOperationCache()) operationForget(*operation, volumeUUID);
}

std::optional<std::string> APFSVolumeEncryption::savedPassphrase(const std::string& volumeUUID) {
    std::string secret;
    keychain::Status s = keychain::defaultStore()->copy(query(volumeUUID), secret);
    // These three statuses count as having no saved passphrase, so a lookup ends empty instead of
    // failing. Any other status but success throws, and the exception passes through
    // reusablePassphrase to its caller.
    if (s == keychain::status::itemNotFound || s == keychain::status::interactionNotAllowed ||
        s == keychain::status::authFailed)
        return std::nullopt;
    if (s != keychain::status::success) throw APFSVolumeEncryptionFailure::keychain(s);
    // Bytes that are no text were not stored by this program: never handed
    // to the disk tool as a passphrase.
    if (!utf8_text::isValid(secret)) throw APFSVolumeEncryptionFailure::keychain(s);
    return secret;
}

std::optional<std::string> APFSVolumeEncryption::reusablePassphrase(const std::string& volumeUUID) {
    std::optional<std::string> found;
    if (auto operation = currentOperationCache()) found = operationValue(*operation, volumeUUID);
    if (!found) found = recentPassphrases().value(volumeUUID);
    if (!found) found = savedPassphrase(volumeUUID);
    // Runs for a hit from any place, so a passphrase read from the keychain is found in a cache
    // next time, and one known only to the recent passphrases also reaches the session.
    if (found) rememberVerifiedPassphrase(*found, volumeUUID);
    return found;
}

void APFSVolumeEncryption::save(const Credentials& credentials, const std::string& volumeUUID) {
    validate(credentials.passphrase);
    // Comes before the keychain write, so the passphrase stays reusable from the caches even when
    // that write fails and this method throws.
    rememberVerifiedPassphrase(credentials.passphrase, volumeUUID);
    if (!credentials.saveToKeychain) return;
    auto store = keychain::defaultStore();
    std::string label = localized("Moorwick 加密数据卷");
    keychain::Status s = store->add(query(volumeUUID), credentials.passphrase, label);
    // An item already stored for this volume makes the add fail as a duplicate; the update then
    // replaces its passphrase, and the check below judges the update's status instead.
    if (s == keychain::status::duplicateItem) s = store->update(query(volumeUUID), credentials.passphrase, label);
    if (s != keychain::status::success) throw APFSVolumeEncryptionFailure::keychain(s);
}

void APFSVolumeEncryption::removeSavedPassphrase(const std::string& volumeUUID) {
    // The caches go too, since reusablePassphrase asks them before the keychain and would still
    // return the removed passphrase.
    forgetTransientPassphrase(volumeUUID);
    keychain::defaultStore()->remove(query(volumeUUID));
}

}  // namespace moorwick
