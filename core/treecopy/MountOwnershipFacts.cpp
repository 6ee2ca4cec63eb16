/*
 * Checks that the mounts a tree touches honour file ownership, reading each mount's flags once and
 * keeping them by mount number under a lock. Checks by descriptor or by mount fill that map; a
 * later call compares it with the flags as they read then.
 */
#include "core/treecopy/MountOwnershipFacts.hpp"

#include "core/fs/TreeCopyError.hpp"
#include "core/treecopy/TreeCopyBasics.hpp"
#include "platform/volumes/DescriptorVolume.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <optional>

namespace moorwick {

uint64_t MountOwnershipFacts::requireOwnership(int fd, const std::string& path, bool allowingIgnored) {
    uint64_t mount = 0;
    if (volume_facts::mountOfDescriptor(fd, mount) != 0) throw TreeCopyBasics::posix(path);
    requireOwnershipOfMount(mount, path, allowingIgnored);
    return mount;
}

void MountOwnershipFacts::requireOwnershipOfMount(uint64_t mount, const std::string& path, bool allowingIgnored) {
    std::optional<uint32_t> flags;
    {
        std::lock_guard guard(lock_);
        if (auto it = flagsByMount_.find(mount); it != flagsByMount_.end()) flags = it->second;
    }
    // The flags are read with the lock released, so two threads may both read them; emplace keeps
    // the first entry, and both judge by that one.
    if (!flags) {
        uint32_t read = 0;
        if (volume_facts::mountFlagsOfMount(mount, read) != 0) throw TreeCopyBasics::posix(path);
        std::lock_guard guard(lock_);
        flags = flagsByMount_.emplace(mount, read).first->second;
    }
    if ((*flags & volume_facts::mount_flag::ignoreOwnership) && !allowingIgnored)
        throw TreeCopyError::ownershipDisabled(path);
}

void MountOwnershipFacts::requireUnchanged(const std::string& root, bool allowingIgnored) const {
    std::map<uint64_t, uint32_t> seen;
    {
        std::lock_guard guard(lock_);
        // Works on a copy, so the lock is not held during the system calls below.
        seen = flagsByMount_;
    }
    const uint32_t ignore = volume_facts::mount_flag::ignoreOwnership;
    for (const auto& [mount, flags] : seen) {
        uint32_t now = 0;
        if (volume_facts::mountFlagsOfMount(mount, now) != 0) throw TreeCopyBasics::posix(root);
        // Only the ownership bit counts: a mount turned read-only meanwhile passes, while
        // ownership newly honoured, or newly ignored though allowed, fails verification.
        if ((now & ignore) == (flags & ignore)) continue;
        if ((now & ignore) && !allowingIgnored) throw TreeCopyError::ownershipDisabled(root);
        throw TreeCopyError::verificationFailed(root);
    }
}

size_t MountOwnershipFacts::mountCount() const {
    std::lock_guard guard(lock_);
    return flagsByMount_.size();
}

}  // namespace moorwick
