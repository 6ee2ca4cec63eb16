#pragma once
// The code signer's error. The signing engine itself lives in signing/; its
// error is declared here because the bundle-tree operations of the verified
// tree copy (copy, removal, exchange, fingerprint) throw it too, and core sits
// below signing/. The engine (`signing::CodeSigner`) derives from
// `CodeSigningQueries` and so carries the error under its own name too.
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <string>

namespace moorwick {

class CodeSigningQueries::SigningError : public Error {
public:
    // Stored order; the raw values are the error's codes.
    enum class Case {
        codesignFailed = 1,
        backupFailed,
        restoreFailed,
        applicationUnavailable,
        sandboxedApplication,
        lockedApplication,
        entitlementsUnavailable,
        incompatibleWriter,
        temporaryCapacityUnavailable,
        insufficientTemporarySpace,
        unreadableOperationRecord,
        noBackupFound,
        legacyBackupIncomplete,
        snapshotInvalid,
        applicationChanged,
        atomicReplacementUnavailable,
        originalApplicationMismatch,
        originalIdentityUnavailable,
        incompletePreparation,
        temporaryMaterialCannotBeTrashed,
        deletionDispositionChanged,
        backupStorageUnavailable,
    };
    static constexpr const char* domain = "Moorwick.CodeSigningQueries.SigningError";

    // Cases with a text payload (a detail, or a path for the URL cases).
    static SigningError codesignFailed(std::string detail) { return {Case::codesignFailed, std::move(detail)}; }
    static SigningError backupFailed(std::string detail) { return {Case::backupFailed, std::move(detail)}; }
    static SigningError restoreFailed(std::string detail) { return {Case::restoreFailed, std::move(detail)}; }
    static SigningError applicationUnavailable(std::string path) {
        return {Case::applicationUnavailable, std::move(path)};
    }
    static SigningError sandboxedApplication(std::string path) { return {Case::sandboxedApplication, std::move(path)}; }
    static SigningError lockedApplication(std::string path) { return {Case::lockedApplication, std::move(path)}; }
    static SigningError entitlementsUnavailable(std::string detail) {
        return {Case::entitlementsUnavailable, std::move(detail)};
    }
    static SigningError incompatibleWriter(std::string text) { return {Case::incompatibleWriter, std::move(text)}; }
    static SigningError temporaryCapacityUnavailable(std::string path) {
        return {Case::temporaryCapacityUnavailable, std::move(path)};
    }
    static SigningError insufficientTemporarySpace(std::string parentPath, int64_t requiredBytes,
                                                   int64_t availableBytes);
    static SigningError unreadableOperationRecord(std::string path) {
        return {Case::unreadableOperationRecord, std::move(path)};
    }
    // Cases without a payload.
    static SigningError noBackupFound() { return {Case::noBackupFound, {}}; }
    static SigningError legacyBackupIncomplete() { return {Case::legacyBackupIncomplete, {}}; }
    static SigningError snapshotInvalid() { return {Case::snapshotInvalid, {}}; }
    static SigningError applicationChanged() { return {Case::applicationChanged, {}}; }
    static SigningError atomicReplacementUnavailable() { return {Case::atomicReplacementUnavailable, {}}; }
    static SigningError originalApplicationMismatch() { return {Case::originalApplicationMismatch, {}}; }
    static SigningError originalIdentityUnavailable() { return {Case::originalIdentityUnavailable, {}}; }
    static SigningError incompletePreparation() { return {Case::incompletePreparation, {}}; }
    static SigningError temporaryMaterialCannotBeTrashed() { return {Case::temporaryMaterialCannotBeTrashed, {}}; }
    static SigningError deletionDispositionChanged() { return {Case::deletionDispositionChanged, {}}; }
    static SigningError backupStorageUnavailable() { return {Case::backupStorageUnavailable, {}}; }

    Case errorCase() const { return case_; }
    // The detail, path or text the case carries (empty for the cases without one).
    const std::string& payload() const { return payload_; }
    int64_t requiredBytes() const { return requiredBytes_; }
    int64_t availableBytes() const { return availableBytes_; }

    // The case's fixed text translated, then the payload appended untranslated;
    // the space shortage fills its translated template instead.
    std::string errorDescription() const override;

    // The untranslated fixed text of a case (its translation key).
    static const char* text(Case c);

private:
    SigningError(Case c, std::string payload);
    Case case_;
    std::string payload_;
    int64_t requiredBytes_ = 0;
    int64_t availableBytes_ = 0;
};

}  // namespace moorwick
