// Applying a recorded entry to an object: attributes the record lacks go
// (except the ones the system manages), recorded ones are written, then the
// mode, the modification time, the flags and the ACL, in that order.
#include "core/treecopy/TreeCopyContext.hpp"
#include "tests/core/treecopy/TreeCopySessionInternals.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "tests/support/FileAttributes.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using test::attribute;

namespace {

// Builds a record that differs from the test files in each property checked later. Owner and group
// are the process's own, so applying them needs no privilege. The ACL's mask is r-- because Linux
// shows the mask as the group bits of the mode: another mask would turn the expected 0640 into
// something else.
TreeCopySnapshot::Entry recorded(const std::string& path) {
    TreeCopySnapshot::Entry entry;
    entry.path = path;
    entry.mode = 0640;
    entry.uid = ::getuid();
    entry.gid = ::getgid();
    entry.flags = 0x1;  // UF_NODUMP
    entry.modificationTime = {1700000000, 123456789};
    entry.extendedAttributes["com.example.tag"] = {'x'};
    entry.extendedAttributes["com.apple.quarantine"] = {'q'};  // never written
    entry.acl = "access:\nuser::rw-\nuser:502:r--\ngroup::r--\nmask::r--\nother::---\n";
    return entry;
}

TEST(TreeCopyMetadata, AppliesTheRecordInItsOrderAndKeepsWhatTheSystemManages) {
    test::TempDir dir;
    const std::string file = dir / "file";
    test::writeFile(file, "content", 0777);
    ASSERT_EQ(xattr::set(file, "com.example.extra", "gone", 4), 0);
    // The value differs from the q in the record, so the later check notices both a removal and an
    // overwrite.
    ASSERT_EQ(xattr::set(file, "com.apple.quarantine", "system", 6), 0);
    ASSERT_EQ(xattr::set(file, "com.apple.ResourceFork", "fork", 4), 0);

    // Reading access is enough, since mode, times, flags and attributes belong to the inode and
    // are not written as file data.
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    TreeCopySessionInternals::applyMetadata(recorded("file"), fd, TreeCopySessionInternals::MetadataOwnership::apply,
                                   TreeCopyProfile::strictData);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // The record's 0x1 is not the Linux bit: FS_NODUMP_FL is 0x40, so the flag must have been
    // translated on its way to the file.
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    EXPECT_TRUE(flags & FS_NODUMP_FL);
    ::close(fd);
    EXPECT_EQ(attribute(file, "com.example.tag"), "x");
    EXPECT_EQ(attribute(file, "com.example.extra"), "<none>") << "an attribute the record lacks stayed";
    EXPECT_EQ(attribute(file, "com.apple.quarantine"), "system") << "a system-managed attribute was touched";
    EXPECT_EQ(attribute(file, "com.apple.ResourceFork"), "<none>") << "a fork the record lacks stayed";
    std::optional<std::string> acl;
    ASSERT_EQ(acl::read(file, acl), 0);
    // The search uses the short form u:502, not the user:502 of the record, because the text read
    // back is spelled differently from the text applied.
    EXPECT_NE(acl.value_or("").find("u:502:r--"), std::string::npos) << acl.value_or("<none>");
}

TEST(TreeCopyMetadata, ARecordedForkMustAlreadyBeOnTheTarget) {
    test::TempDir dir;
    const std::string file = dir / "file";
    test::writeFile(file, "content");
    auto entry = recorded("file");
    // The file has no fork at all, and applying metadata does not create one from the record's
    // size and bytes. It must stop with the entry's relative path.
    entry.resourceFork = TreeCopySnapshot::ResourceFork{4, TreeCopySnapshot::Bytes(32, 1)};
    int fd = ::open(file.c_str(), O_RDONLY);
    try {
        TreeCopySessionInternals::applyMetadata(entry, fd, TreeCopySessionInternals::MetadataOwnership::skip, TreeCopyProfile::strictData);
        ADD_FAILURE() << "metadata was applied without the recorded fork";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::verificationFailed);
        EXPECT_EQ(e.path(), "file");
    }
    ::close(fd);
}

TEST(TreeCopyMetadata, ALegacyRootOwnerIsRefusedUnlessTheSourceRootIsItsMountPoint) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "source").c_str(), 0755), 0);
    TreeCopySession::CopyOptions options;
    options.validateRelocatedLinks = false;
    // These are the ids the process already has, so a lack of privilege cannot explain the
    // refusal; the source folder not being a mount point does.
    options.legacyRootOwnership = TreeCopySnapshot::Ownership{::geteuid(), ::getegid()};
    try {
        TreeCopySession(TreeCopyProfile::strictData).copy(dir / "source", dir / "copy", options);
        ADD_FAILURE() << "a root owner was restored on a folder that is no mount point";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::unsupportedMetadata);
    }
    // The refusal has to come before the destination folder is made, or a failed call would leave
    // something to clean up.
    EXPECT_NE(::access((dir / "copy").c_str(), F_OK), 0) << "something was created";
}

}  // namespace
