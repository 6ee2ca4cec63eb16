#pragma once
// Static code objects: a code object on disk and the checks of its signature,
// read from the seal in its `_CodeSignature/CodeResources` (see CodeDirectory).
// Creating one fails only for a path that holds no code at all; an unsigned
// bundle is a code object whose validity check answers `unsignedCode`, never
// an unreadable one.
#include "platform/plist/PropertyList.hpp"
#include "platform/codesigning/CodeDirectory.hpp"
#include "platform/codesigning/CodeRequirement.hpp"
#include "platform/codesigning/CodeSigningStatus.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::codesigning {

class StaticCode {
public:
    // Validity flags.
    static constexpr uint32_t checkAllArchitectures = 1;
    static constexpr uint32_t checkNestedCode = 8;
    static constexpr uint32_t strictValidate = 16;

    // 0 with the object; `staticCodeNotFound` when nothing exists at the path,
    // `badObjectFormat` for an object that is neither a folder nor a regular
    // file, the errno value when the path cannot be examined. A final link is
    // followed; the main executable of a bundle stands for its bundle.
    static Status create(const std::string& path, std::optional<StaticCode>& out);

    struct Validity {
        Status status = status::ok;
        // What the signing tool prints below its message: "file modified: <path>"...
        std::vector<std::string> details;
    };
    Validity checkValidity(uint32_t flags, const CodeRequirement* requirement = nullptr) const;

    struct SigningInformation {
        bool isSigned = false;
        std::string identifier;
        std::optional<std::string> teamIdentifier;
        bool adhoc = false;
        std::string cdhash;  // 40 lowercase hexadecimal digits
        std::vector<std::string> certificates;  // DER, the signer first
        std::vector<std::string> authorities;   // their common names
        std::optional<plist::Value> entitlements;
        std::string designatedRequirement;
        std::string mainExecutable;  // absolute; empty without one
        size_t sealedFileCount = 0;
        bool isApplication = false;
    };
    // 0 and the facts (`isSigned` false for unsigned code); `signatureFailed`
    // for a damaged seal; the errno value when the seal cannot be read.
    Status signingInformation(SigningInformation& out) const;

    const std::string& path() const { return path_; }

private:
    explicit StaticCode(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// A bundle's seal as stored.
struct StoredSignature {
    SignatureFile file;
    CodeDirectory directory;
    std::string cdhash;
};
// 0 and the seal; `unsignedCode` when the bundle has none, `signatureFailed`
// when it is damaged or not a regular file, the errno value when it cannot be read.
Status readStoredSignature(const std::string& bundle, StoredSignature& out);

}  // namespace moorwick::codesigning
