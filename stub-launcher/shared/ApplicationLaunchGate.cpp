#include "stub-launcher/shared/ApplicationLaunchGate.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/system/UserPaths.hpp"
#include "stub-launcher/shared/PortalLocalizedStrings.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace moorwick {
namespace {

using Case = ApplicationLaunchGate::Failure::Case;

bool isBlank(const std::string& text) {
    for (unsigned char c : text)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
    return true;
}

// Owned by the calling user, with no permission for group or others.
bool isPrivate(const struct stat& st) { return st.st_uid == ::getuid() && (st.st_mode & 0077) == 0; }

}  // namespace

ApplicationLaunchGate::Lease::~Lease() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::string ApplicationLaunchGate::message(bool busy, const std::vector<std::string>& languages) {
    return PortalLocalizedStrings::text(busy ? busyMessage : unavailableMessage, languages);
}

std::string ApplicationLaunchGate::message(bool busy) {
    return message(busy, PortalLocalizedStrings::preferredLanguages());
}

std::string ApplicationLaunchGate::defaultDirectory() { return user_paths::applicationSupport() + "/launch-locks"; }

std::string ApplicationLaunchGate::lockFileName(const std::string& bundleIdentifier) {
    return Sha256::hex(bundleIdentifier) + ".lock";
}

std::shared_ptr<ApplicationLaunchGate::Lease> ApplicationLaunchGate::acquire(const std::string& bundleIdentifier,
                                                                             bool migrating,
                                                                             const std::string& directory) {
    if (isBlank(bundleIdentifier)) throw Failure(Case::inspection);
    user_paths::createDirectories(directory, 0700);  // an existing folder is left as it is

    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    const int dir = folder.fd;
    if (dir < 0) throw Failure(Case::inspection);
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !isPrivate(st)) throw Failure(Case::inspection);

    const std::string name = lockFileName(bundleIdentifier);
    UniqueFd lock(::openat(dir, name.c_str(), O_RDWR | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) throw Failure(Case::inspection);
    if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !isPrivate(st))
        throw Failure(Case::inspection);
    if (::flock(lock.fd, (migrating ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        throw Failure(errno == EWOULDBLOCK ? Case::busy : Case::inspection);
    auto lease = std::make_shared<Lease>(lock.fd);
    lock.fd = -1;
    return lease;
}

}  // namespace moorwick
