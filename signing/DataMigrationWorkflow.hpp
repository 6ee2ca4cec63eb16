#pragma once
// What the window shows and keeps before it re-signs an application at the
// user's request: the bundle behind the listed path, whether it is
// sandboxed, its identity and content fingerprint as inspected (so that the
// signing can refuse an application that changed after the confirmation),
// and the temporary space the signing needs.
#include "platform/portable/Error.hpp"
#include "records/DataPathIdentity.hpp"
#include "signing/CodeSigner.hpp"

#include <optional>
#include <string>

namespace moorwick::signing {

namespace DataMigrationWorkflow {

struct SigningTarget {
    std::string url;  // the real bundle, standardized
    bool isSandboxed = false;
    std::optional<DataPathIdentity> identity;
    std::optional<std::string> fingerprint;
    SignatureTemporarySpaceRequirement temporarySpaceRequirement;
    bool operator==(const SigningTarget&) const = default;

    // The text of the confirmation shown before re-signing.
    std::string confirmationMessage() const;
};

// The signature could not be read; the reason is the text the user sees.
class InspectionFailure : public Error {
public:
    static constexpr const char* domain = "Moorwick.DataMigrationWorkflow.InspectionFailure";
    explicit InspectionFailure(std::string reason);
    const std::string& reason() const { return reason_; }
    std::string errorDescription() const override { return reason_; }

private:
    std::string reason_;
};

// Resolves the application behind a path (a portal leads to its bundle) and
// inspects it; changes nothing on disk.
SigningTarget signingTarget(const std::string& appBundlePath);

}  // namespace DataMigrationWorkflow

}  // namespace moorwick::signing
