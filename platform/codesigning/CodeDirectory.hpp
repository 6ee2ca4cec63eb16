#pragma once
// The seal of one code object (an application, framework or plug-in bundle):
// the SHA-256 and permission bits of every file, the target of every symbolic
// link and the code-directory hash of every nested code object, with the
// identifier, team and entitlements it was signed with. Its encoded bytes are
// what an authority signs and what the code-directory hash is taken of.
//
// It is stored in `Contents/_CodeSignature/CodeResources` (a bundle without a
// `Contents` folder keeps `_CodeSignature/CodeResources` at its top), an XML
// property list holding the encoded directory, the signature over it and the
// signer's certificate chain.
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/FolderDepth.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::codesigning {

struct SealedFile {
    std::string sha256;  // 64 lowercase hexadecimal digits
    uint32_t mode = 0;   // permission bits, set-id and sticky bits
    bool operator==(const SealedFile&) const = default;
};

struct SealedNested {
    std::string cdhash;
    std::string identifier;
    bool operator==(const SealedNested&) const = default;
};

struct CodeDirectory {
    static constexpr int64_t formatVersion = 1;

    std::string identifier;
    std::optional<std::string> teamIdentifier;
    bool adhoc = true;
    std::string mainExecutable;  // relative to the bundle; empty without one
    std::map<std::string, SealedFile> files;
    std::map<std::string, std::string> links;  // relative path -> link text
    std::map<std::string, SealedNested> nested;
    std::optional<plist::Value> entitlements;
    std::string designatedRequirement;

    // A binary property list: the dictionary's keys are ordered, so equal
    // directories always encode to equal bytes.
    std::string encode() const;
    // Throws moorwick::Error (corrupt file) when the bytes are no directory.
    static CodeDirectory decode(const std::string& bytes);
};

// 40 lowercase hexadecimal digits: the first 20 bytes of the SHA-256 of the
// encoded directory.
std::string cdhashOf(const std::string& encodedDirectory);

// The contents of a CodeResources file.
struct SignatureFile {
    std::string directoryBytes;
    std::string signature;                  // empty when signed ad hoc
    std::vector<std::string> certificates;  // DER, the signer's first, the anchor last

    std::string encode() const;
    static SignatureFile decode(const std::string& bytes);  // throws like CodeDirectory::decode
};

// Where a code object keeps its signature, and the folder holding it.
std::string signatureFolderPath(const std::string& bundle);
std::string signatureFilePath(const std::string& bundle);

// What lies inside a bundle now, in the form the seal records. The walk stays
// on the bundle's device, never follows a link, skips the signature folder
// and does not enter nested code (recorded by path only).
struct BundleContents {
    std::map<std::string, SealedFile> files;
    std::map<std::string, std::string> links;
    std::vector<std::string> nested;       // relative paths, sorted
    std::vector<std::string> unsupported;  // relative paths of devices, FIFOs, sockets
    std::vector<std::string> detritus;     // files carrying Finder information or a resource fork
};
// Throws moorwick::Error (POSIX) when an object cannot be read; a mount point
// inside the bundle is refused with EXDEV. Without `findDetritus` no extended
// attribute is read and `detritus` stays empty (a check of a seal, which
// records none, needs no more). Files are read on a few threads; what is
// reported is what reading them one after another in the walk's order gives.
BundleContents scanBundle(const std::string& bundle, bool findDetritus = true);
// The most folders scanBundle walks into, one inside the other, the bundle
// being the first: each is a frame of the walk on the calling thread's stack
// and an open file, and a deeper folder is refused with ENAMETOOLONG, naming
// the folder past the last, before that stack runs out.
inline constexpr size_t deepestSealedFolderLevel = folder_depth::deepestFolderLevel;

// Whether a folder name is one of nested code (application, framework,
// plug-in, XPC service...).
bool isCodeFolderName(const std::string& name);

// The bundle's identifier (CFBundleIdentifier, else its name without the
// extension) and its main executable relative path (empty when none exists).
std::string bundleIdentifierForSigning(const std::string& bundle);
std::string mainExecutableOf(const std::string& bundle);

}  // namespace moorwick::codesigning
