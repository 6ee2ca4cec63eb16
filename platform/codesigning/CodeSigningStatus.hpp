#pragma once
// Result codes of the static code checks. They keep the values the program's
// callers were written against, since stored diagnostics and the decisions of
// the movers ("unsigned" and "bad format" mean not validly signed, anything
// else means the signature could not be read) depend on them.
#include <cstdint>
#include <string>

namespace moorwick::codesigning {

using Status = int32_t;

namespace status {
inline constexpr Status ok = 0;
inline constexpr Status staticCodeNotFound = -67068;
inline constexpr Status unsignedCode = -67062;
inline constexpr Status signatureFailed = -67061;
inline constexpr Status requirementInvalid = -67052;
inline constexpr Status requirementFailed = -67050;
inline constexpr Status badObjectFormat = -67049;
inline constexpr Status badResource = -67054;
inline constexpr Status badNestedCode = -67021;
inline constexpr Status invalidSymlink = -67003;
}  // namespace status

// The message the signing tool prints for a status (without the path).
std::string statusMessage(Status s);

}  // namespace moorwick::codesigning
