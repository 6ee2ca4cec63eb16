#pragma once
// Members not built yet refuse with this error and change nothing.
#include "core/signing/CodeSignerError.hpp"

namespace moorwick::signing {

[[noreturn]] inline void notBuiltYet(const char* what) {
    throw moorwick::CodeSigner::SigningError::restoreFailed(std::string("not available yet: ") + what);
}

}  // namespace moorwick::signing
