#pragma once
// Whether the mounts an operation (a copy, a removal) works on ignore file
// owners, read once per mount for the length of the operation rather than at
// every node (the shared answer behind it watches the mount table and the disk
// registry on every question, under one lock), and read again when the
// operation is done: a mount whose answer changed meanwhile fails it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace moorwick {

class MountOwnershipFacts {
public:
    // Throws TreeCopyError.ownershipDisabled for a mount that ignores owners
    // unless that is allowed, and a POSIX error naming `path` when the
    // descriptor's mount cannot be read. Returns the descriptor's mount.
    uint64_t requireOwnership(int fd, const std::string& path, bool allowingIgnored);
    // The same for an object known to be on `mount` (one created through a
    // descriptor of that mount): its mount need not be read again.
    void requireOwnershipOfMount(uint64_t mount, const std::string& path, bool allowingIgnored);
    // Throws when any mount seen now answers otherwise; `root` names the operation's tree.
    void requireUnchanged(const std::string& root, bool allowingIgnored) const;
    // How many mounts have been asked about.
    size_t mountCount() const;

private:
    mutable std::mutex lock_;
    std::map<uint64_t, uint32_t> flagsByMount_;
};

}  // namespace moorwick
