// The owner's lock flag and the Finder attributes around code signing: the
// signing tool cannot write into locked items and refuses a bundle that
// carries a resource fork or Finder information, so the candidate is
// unlocked and stripped before the tool runs and its items locked again
// afterwards (the root stays unlocked: it is exchanged and later removed).
#include "signing/CodeSigner.hpp"

#include "core/signing/SignatureSnapshot.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/FileFlags.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace moorwick::signing {

namespace {

using SigningError = moorwick::CodeSigningQueries::SigningError;

// The failure of a flag or attribute call, by its code alone.
Error codeError(int err) {
    // strerror knows every code this kernel gives; an unnamed one is no
    // code the callers could act on.
    if (err <= 0 || std::strncmp(std::strerror(err), "Unknown error", 13) == 0) err = EIO;
    return posixError(err);
}

bool isLocked(const std::string& item) {
    uint32_t flags = 0;
    if (file_flags::getAt(item, flags) != 0) throw lastPosixError(item);
    return file_flags::isImmutable(flags);
}

void setLock(const std::string& item, bool locked) {
    if (file_flags::setOwnerImmutable(item, locked) != 0) throw codeError(errno);
}

}  // namespace

CodeSigner::UnlockedItems CodeSigner::unlockCandidate(const std::string& tree) {
    UnlockedItems unlocked;
    for (const auto& item : SignatureSnapshot::items(tree)) {
        struct stat st {};
        if (::lstat(item.c_str(), &st) != 0) throw lastPosixError(item);
        if (!isLocked(item)) continue;
        // A hard-linked file shares its lock with its other names: whoever
        // locked it may not be this bundle, so it is not ours to clear.
        if (S_ISREG(st.st_mode) && st.st_nlink != 1) throw SigningError::lockedApplication(item);
        setLock(item, false);
        unlocked.push_back(item);
    }
    return unlocked;
}

void CodeSigner::stripSigningDetritus(const std::string& tree) {
    static const char* const names[] = {"com.apple.ResourceFork", "com.apple.FinderInfo"};
    auto ignorable = [](int err) { return err == xattr::kNoAttribute || err == ENOTSUP || err == EOPNOTSUPP; };
    for (const auto& item : SignatureSnapshot::items(tree)) {
        for (const char* name : names) {
            if (xattr::get(item, name, nullptr, 0) < 0) {
                if (ignorable(errno)) continue;
                throw codeError(errno);
            }
            if (xattr::remove(item, name) != 0 && !ignorable(errno)) throw codeError(errno);
        }
    }
}

void CodeSigner::restoreCandidateLocks(const UnlockedItems& items) {
    // The walk order reversed: contents before their folders, the root last.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            throw lastPosixError(*it);
        }
        setLock(*it, true);
    }
}

void CodeSigner::clearCandidateRootLock(const std::string& tree) {
    struct stat st {};
    if (::lstat(tree.c_str(), &st) != 0) throw lastPosixError(tree);
    if (isLocked(tree)) setLock(tree, false);
}

}  // namespace moorwick::signing
