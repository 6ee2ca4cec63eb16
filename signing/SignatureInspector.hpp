#pragma once
// Reading what a bundle's static signature says: sandbox, ad hoc or
// developer-signed, its code directory hash, the developer identity and the
// groups its entitlements name.
#include "platform/portable/Error.hpp"
#include "signing/CodeSigner.hpp"

#include <string>

namespace moorwick::signing {

class SignatureInspector {
public:
    // Throws securityError when the signature cannot be read.
    static SignatureInspection inspect(const std::string& bundle);
    // The error of a failing signature status: the status as code, the path,
    // and the status's message (or "无法读取应用签名" when it has none).
    static Error securityError(int status, const std::string& path);
};

}  // namespace moorwick::signing
