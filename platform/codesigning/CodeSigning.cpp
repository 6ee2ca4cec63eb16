#include "platform/codesigning/CodeSigning.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/identifiers/UuidText.hpp"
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

std::string resolvedBundle(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) throw lastPosixError(path);
    struct stat st {};
    if (::stat(resolved, &st) != 0) throw lastPosixError(path);
    if (!S_ISDIR(st.st_mode)) throw SigningFailure("bundle format unrecognized, invalid, or unsuitable");
    return resolved;
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(path);
        done += static_cast<size_t>(n);
    }
}

// The new seal replaces the old one in one rename, so a crash leaves either
// signature whole, never a mixture.
void writeSignatureFile(const std::string& bundle, const std::string& bytes) {
    std::string folder = signatureFolderPath(bundle);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) throw lastPosixError(folder);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) throw lastPosixError(folder);
    std::string temporary = ".CodeResources-" + uuid_text::random();
    UniqueFd file(::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) throw lastPosixError(folder + "/" + temporary);
    try {
        writeAll(file.fd, bytes, folder + "/" + temporary);
        if (::fchmod(file.fd, 0644) != 0 || ::fsync(file.fd) != 0) throw lastPosixError(folder + "/" + temporary);
        if (::renameat(dir.fd, temporary.c_str(), dir.fd, "CodeResources") != 0)
            throw lastPosixError(folder + "/CodeResources");
    } catch (...) {
        ::unlinkat(dir.fd, temporary.c_str(), 0);
        throw;
    }
    if (::fsync(dir.fd) != 0) throw lastPosixError(folder);
}

}  // namespace

SigningOutcome signCode(const std::string& path, const SigningRequest& request) {
    std::string bundle = resolvedBundle(path);
    SigningOutcome outcome;
    StoredSignature existing;
    Status existingStatus = readStoredSignature(bundle, existing);
    if (existingStatus != status::unsignedCode) {
        if (!request.force) throw SigningFailure("is already signed");
        outcome.replacedExisting = true;
    }

    BundleContents contents = scanBundle(bundle);
    if (!contents.detritus.empty())
        throw SigningFailure("resource fork, Finder information, or similar detritus not allowed");
    if (!contents.unsupported.empty())
        throw SigningFailure("unsupported file type in bundle: " + bundle + "/" + contents.unsupported.front());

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
    if (request.entitlements) {
        cd.entitlements = request.entitlements;
    } else if (request.preserveEntitlements && existingStatus == status::ok) {
        cd.entitlements = existing.directory.entitlements;
    }
    if (request.identity)
        cd.designatedRequirement = designatedRequirementFor(cd.identifier, {}, request.identity->chain());

    SignatureFile file;
    file.directoryBytes = cd.encode();
    if (request.identity) {
        file.signature = request.identity->sign(file.directoryBytes);
        file.certificates = request.identity->chain();
    }
    writeSignatureFile(bundle, file.encode());
    outcome.cdhash = cdhashOf(file.directoryBytes);
    return outcome;
}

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
