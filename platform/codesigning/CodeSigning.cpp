/*
 * Signs a bundle by scanning it, recording what it found in a code directory, and storing that
 * directory with its signature and certificates in the bundle; it also removes such a signature.
 * Nested code must carry its own seal before the enclosing one is made, because the outer
 * directory records each inner hash. The outer signature file is written last, so a failure before
 * that leaves the bundle's previous seal in place.
 */
#include "platform/codesigning/CodeSigning.hpp"

#include "platform/portable/Error.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/codesigning/CodeDirectory.hpp"
#include "platform/codesigning/CodeRequirement.hpp"
#include "platform/codesigning/CodeSigningStatus.hpp"
#include "platform/codesigning/StaticCode.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::codesigning {

namespace {

// Resolves symbolic links first, so later paths are built on the real folder; errors name the path
// as the caller gave it.
std::string resolvedBundle(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) throw lastPosixError(path);
    struct stat st {};
    if (::stat(resolved, &st) != 0) throw lastPosixError(path);
    if (!S_ISDIR(st.st_mode)) throw SigningFailure("bundle format unrecognized, invalid, or unsuitable");
    return resolved;
}

// The new seal replaces the old one through the durable writer, so a crash
// or a power cut leaves either signature whole, never a mixture.
void writeSignatureFile(const std::string& bundle, const std::string& bytes) {
    std::string folder = signatureFolderPath(bundle);
    // When signing again the folder is already there, so EEXIST is not a failure.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) throw lastPosixError(folder);
    DurableFile::write(bytes, folder + "/CodeResources", 0644);
}

}  // namespace

SigningOutcome signCode(const std::string& path, const SigningRequest& request) {
    std::string bundle = resolvedBundle(path);
    SigningOutcome outcome;
    StoredSignature existing;
    Status existingStatus = readStoredSignature(bundle, existing);
    // Any status except unsignedCode counts as an existing signature, not just ok, and needs
    // `force`.
    if (existingStatus != status::unsignedCode) {
        if (!request.force) throw SigningFailure("is already signed");
        outcome.replacedExisting = true;
    }

    BundleContents contents = scanBundle(bundle);
    if (!contents.detritus.empty())
        throw SigningFailure("resource fork, Finder information, or similar detritus not allowed");
    if (!contents.unsupported.empty())
        throw SigningFailure("unsupported file type in bundle: " + bundle + "/" + contents.unsupported.front());

    // Inner objects are signed first, with a copy of the request. The entitlements and identifier
    // given belong to the outer bundle and are dropped; `force` is set because an inner object may
    // already be signed. If one fails, those signed before it keep their new seals.
    if (request.deep) {
        SigningRequest inner = request;
        inner.entitlements.reset();
        inner.identifier.reset();
        inner.force = true;
        for (const auto& rel : contents.nested) signCode(bundle + "/" + rel, inner);
        contents = scanBundle(bundle);
    }

    CodeDirectory cd;
    cd.identifier = request.identifier.value_or(bundleIdentifierForSigning(bundle));
    cd.adhoc = request.identity == nullptr;
    if (request.identity) cd.teamIdentifier = request.identity->teamIdentifier();
    cd.mainExecutable = mainExecutableOf(bundle);
    cd.files = std::move(contents.files);
    cd.links = std::move(contents.links);
    for (const auto& rel : contents.nested) {
        StoredSignature inner;
        if (readStoredSignature(bundle + "/" + rel, inner) != status::ok)
            throw SigningFailure("code object is not signed at all", bundle + "/" + rel);
        cd.nested[rel] = SealedNested{inner.cdhash, inner.directory.identifier};
    }
    // Entitlements in the request win; old ones are carried over only on demand and only if the
    // old seal was read successfully.
    if (request.entitlements) {
        cd.entitlements = request.entitlements;
    } else if (request.preserveEntitlements && existingStatus == status::ok) {
        cd.entitlements = existing.directory.entitlements;
    }
    // The hash argument stays empty because the code-directory hash exists only once the directory
    // is encoded. Ad hoc code records no requirement here.
    if (request.identity)
        cd.designatedRequirement = designatedRequirementFor(cd.identifier, {}, request.identity->chain());

    SignatureFile file;
    // Encoded once: the same bytes are signed, stored and hashed.
    file.directoryBytes = cd.encode();
    if (request.identity) {
        file.signature = request.identity->sign(file.directoryBytes);
        file.certificates = request.identity->chain();
    }
    writeSignatureFile(bundle, file.encode());
    outcome.cdhash = cdhashOf(file.directoryBytes);
    return outcome;
}

// Returns false when there was no signature file to remove. The folder goes only if it is then
// empty, and failure to remove it is ignored; seals of nested code are untouched.
bool removeSignature(const std::string& path) {
    std::string bundle = resolvedBundle(path);
    std::string folder = signatureFolderPath(bundle);
    std::string file = folder + "/CodeResources";
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw lastPosixError(file);
    }
    ::rmdir(folder.c_str());
    return true;
}

}  // namespace moorwick::codesigning
