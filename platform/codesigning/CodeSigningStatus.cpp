/*
 * Turns a status number into English text from three sources in turn: a fixed sentence for the
 * codes named in the header, the C library's text for positive numbers, and a generic sentence
 * carrying the number for the rest.
 */
#include "platform/codesigning/CodeSigningStatus.hpp"

#include <cstring>

namespace moorwick::codesigning {

std::string statusMessage(Status s) {
    switch (s) {
        case status::ok: return "valid on disk";
        case status::staticCodeNotFound: return "No such file or directory";
        case status::unsignedCode: return "code object is not signed at all";
        case status::signatureFailed: return "invalid signature (code or signature have been modified)";
        case status::requirementInvalid: return "invalid or corrupted code requirement(s)";
        case status::requirementFailed: return "failed to satisfy code requirement(s)";
        case status::badObjectFormat: return "code object format unrecognized";
        case status::badResource: return "a sealed resource is missing or invalid";
        case status::badNestedCode: return "nested code is modified or invalid";
        case status::invalidSymlink: return "invalid destination for symbolic link in bundle";
        default: break;
    }
    // Positive values are errno numbers passed through by the checks; the named failure codes are
    // negative, so the ranges cannot collide.
    if (s > 0) return std::strerror(s);
    return "code signing failure (" + std::to_string(s) + ")";
}

}  // namespace moorwick::codesigning
