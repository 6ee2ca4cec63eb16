#pragma once
// Holds an empty folder for a mount: the folder exists, is a real directory,
// is empty and stays the very same directory until the volume is mounted over
// it. The lease keeps a descriptor on it, records its device and inode, and
// takes away write permission (mode 0500) so nothing can be created inside.
#include "platform/portable/Error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace moorwick {

class MountPointLeasing {
public:
    virtual ~MountPointLeasing() = default;
    virtual void verifyBeforeMount() = 0;
    virtual void verifyUnderlyingDirectory() = 0;
};

class MountPointLeaseFailure : public Error {
public:
    enum class Case { notDirectory = 0, notEmpty, replaced };
    static constexpr const char* domain = "MountPointLease.Failure";
    explicit MountPointLeaseFailure(Case c);
    Case failureCase() const { return case_; }

private:
    Case case_;
};

class MountPointLease final : public MountPointLeasing {
public:
    // Creates the folder (mode 0700) when it is missing and takes the lease.
    explicit MountPointLease(const std::string& path);
    ~MountPointLease() override;
    MountPointLease(const MountPointLease&) = delete;
    MountPointLease& operator=(const MountPointLease&) = delete;

    // The path still leads to the leased directory, which is still empty and 0500.
    void verifyBeforeMount() override;
    void verifyUnderlyingDirectory() override;

    const std::string& path() const { return path_; }
    uint64_t device() const { return device_; }
    uint64_t inode() const { return inode_; }

private:
    static void requireEmpty(int descriptor);
    int openForEvents(const std::string& path, const struct ::stat& expected);

    std::string path_;
    int descriptor_ = -1;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

}  // namespace moorwick
