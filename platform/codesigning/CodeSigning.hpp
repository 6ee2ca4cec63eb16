#pragma once
// Signing a bundle: sealing what lies in it now into its CodeResources, ad hoc
// or with an authority's key, replacing the file in one rename.
#include "platform/plist/PropertyList.hpp"
#include "platform/codesigning/SigningCertificates.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace moorwick::codesigning {

struct SigningRequest {
    const SigningIdentity* identity = nullptr;  // null: ad hoc
    bool force = false;                         // replace an existing signature
    bool deep = false;                          // sign nested code first
    std::optional<plist::Value> entitlements;   // recorded as given
    bool preserveEntitlements = false;          // keep those of the existing signature
    std::optional<std::string> identifier;      // instead of the bundle's own
};

// A refusal, with the signing tool's message and, for nested code, the
// subcomponent it concerns.
struct SigningFailure : std::runtime_error {
    SigningFailure(const std::string& message, std::string subcomponent = {})
        : std::runtime_error(message), subcomponent(std::move(subcomponent)) {}
    std::string subcomponent;
};

struct SigningOutcome {
    bool replacedExisting = false;
    std::string cdhash;
};

// Throws SigningFailure for what the tool refuses (already signed, detritus,
// unsigned nested code, unsupported objects) and moorwick::Error for
// file-system failures.
SigningOutcome signCode(const std::string& path, const SigningRequest& request);

// Removes the signature; false when there was none.
bool removeSignature(const std::string& path);

}  // namespace moorwick::codesigning
