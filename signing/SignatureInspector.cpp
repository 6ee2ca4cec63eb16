/*
 * Reads a bundle's code signature and turns it into the facts that the backup and cleanup steps
 * decide on: signer, sandbox state and groups. Failing to open the code or read its signing
 * information throws an error carrying the path. Entitlements that are present but malformed do
 * not throw; they give the sandbox state "unavailable", which callers must keep apart from "not
 * sandboxed".
 */
#include "signing/SignatureInspector.hpp"

#include "platform/codesigning/SigningCertificates.hpp"
#include "platform/codesigning/StaticCode.hpp"

namespace moorwick::signing {

namespace {

constexpr const char* statusDomain = "NSOSStatusErrorDomain";

// The groups an entitlement names; nullopt when the value is there but is
// not a list of texts (the signature's claims cannot be read).
std::optional<std::vector<std::string>> groupsOf(const plist::Value& entitlements, const char* key) {
    // A missing key gives an empty list, meaning that no groups are claimed, which differs from
    // the nullopt for an unreadable value.
    std::vector<std::string> groups;
    const auto* value = entitlements.find(key);
    if (!value) return groups;
    const auto* list = value->arrayValue();
    if (!list) return std::nullopt;
    for (const auto& item : *list) {
        const auto* text = item.stringValue();
        // One item that is not text rejects the whole list, since dropping it would hide a claimed
        // group.
        if (!text) return std::nullopt;
        groups.push_back(*text);
    }
    return groups;
}

}  // namespace

Error SignatureInspector::securityError(int status, const std::string& path) {
    namespace cs = codesigning;
    // Positive codes and the listed ones get their own message, the rest a general text. The
    // number is kept in the error either way.
    const bool known = status > 0 || status == cs::status::staticCodeNotFound || status == cs::status::unsignedCode ||
                       status == cs::status::signatureFailed || status == cs::status::requirementInvalid ||
                       status == cs::status::requirementFailed || status == cs::status::badObjectFormat ||
                       status == cs::status::badResource || status == cs::status::badNestedCode ||
                       status == cs::status::invalidSymlink;
    Error error(statusDomain, status, known ? cs::statusMessage(status) : "无法读取应用签名");
    error.withPath(path);
    return error;
}

SignatureInspection SignatureInspector::inspect(const std::string& bundle) {
    namespace cs = codesigning;
    std::optional<cs::StaticCode> code;
    if (auto status = cs::StaticCode::create(bundle, code); status != cs::status::ok) throw securityError(status, bundle);
    cs::StaticCode::SigningInformation info;
    if (auto status = code->signingInformation(info); status != cs::status::ok) throw securityError(status, bundle);

    SignatureInspection inspection;
    // Unsigned code is a valid result, not an error. The remaining fields keep their defaults, so
    // no developer is reported.
    if (!info.isSigned) {
        inspection.sandboxStatus.kind = SignatureSandboxStatus::Kind::unsignedCode;
        return inspection;
    }
    inspection.isAdHoc = info.adhoc;
    if (!info.cdhash.empty()) inspection.codeDirectoryHash = info.cdhash;
    // An ad-hoc signature names no signer, so developerIdentity stays empty and cannot be mistaken
    // for an official one.
    if (!info.adhoc && !info.certificates.empty()) {
        OriginalDeveloperIdentity identity;
        if (!info.authorities.empty()) identity.authority = info.authorities.front();
        identity.teamIdentifier = info.teamIdentifier;
        identity.designatedRequirement = info.designatedRequirement;
        identity.certificateSHA256 = cs::certificateSha256(info.certificates.front());
        inspection.developerIdentity = std::move(identity);
    }

    // Signed code without entitlements claims neither sandbox nor groups, so the empty group lists
    // are a definite answer here.
    if (!info.entitlements) {
        inspection.sandboxStatus.kind = SignatureSandboxStatus::Kind::notSandboxed;
        return inspection;
    }
    const auto& entitlements = *info.entitlements;
    if (!entitlements.isDictionary()) {
        inspection.sandboxStatus = {SignatureSandboxStatus::Kind::unavailable, "entitlements are not a dictionary"};
        return inspection;
    }
    const auto* sandbox = entitlements.find("com.apple.security.app-sandbox");
    // A value of the wrong type is reported as unavailable, while a missing key or false means not
    // sandboxed.
    if (sandbox && !sandbox->isBool()) {
        inspection.sandboxStatus = {SignatureSandboxStatus::Kind::unavailable,
                                    "com.apple.security.app-sandbox is not a Boolean"};
    } else {
        inspection.sandboxStatus.kind = sandbox && *sandbox->boolValue() ? SignatureSandboxStatus::Kind::sandboxed
                                                                          : SignatureSandboxStatus::Kind::notSandboxed;
    }
    auto applicationGroups = groupsOf(entitlements, "com.apple.security.application-groups");
    auto keychainGroups = groupsOf(entitlements, "keychain-access-groups");
    // Replaces even a sandbox state that was read correctly above, so that finishBackupCleanup
    // stops instead of trusting an incomplete list.
    if (!applicationGroups || !keychainGroups) {
        // Groups that cannot be read are groups that cannot be proven absent.
        inspection.sandboxStatus = {SignatureSandboxStatus::Kind::unavailable, "entitlement groups are malformed"};
    }
    // A list that could be read is still handed over when the other one is malformed.
    if (applicationGroups) inspection.applicationGroups = std::move(*applicationGroups);
    if (keychainGroups) inspection.keychainAccessGroups = std::move(*keychainGroups);
    return inspection;
}

}  // namespace moorwick::signing
