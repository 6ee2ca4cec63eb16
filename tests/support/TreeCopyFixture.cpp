/*
 * Creates a fixed tree of files, folders, links and a FIFO with varied modes, attributes, flags
 * and ACLs, and lists its relative paths. File contents are literals or seeded pseudo-random
 * bytes, so two builds hold the same data. Folders come first, then their contents, and
 * restrictive folder modes last. The list of paths is kept by hand and has to change together with
 * the build steps.
 */
#include "tests/support/TreeCopyFixture.hpp"

#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "tests/support/TempDir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {
namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("fixture: " + what + " failed (errno " + std::to_string(errno) + ")");
}

// A linear congruential generator with 32-bit wraparound: the same size and seed give the same
// bytes, and each byte is taken from bits 16 to 23 of the state.
std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A short write counts as a failure too, since the result must equal the full length.
void writeAt(int fd, const std::string& bytes, off_t offset) {
    check(::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size()), "pwrite");
}

}  // namespace

void TreeCopyFixture::build(const std::string& root) {
    auto at = [&](const std::string& rel) { return root + "/" + rel; };
    // An existing root makes mkdir fail, so a build never mixes with older content.
    check(::mkdir(root.c_str(), 0755) == 0, "mkdir root");
    for (const char* d : {"data", "sub", "acl-dir", "sticky", "locked", "many"})
        check(::mkdir(at(d).c_str(), 0755) == 0, std::string("mkdir ") + d);

    writeFile(at("data/plain.txt"), "plain text\n");
    writeFile(at("data/数据 ü.txt"), "非 ASCII 名称\n");
    writeFile(at("empty.txt"), "");
    // 3145745 bytes: the 17 beyond 3 MiB leave a partial block at the end.
    writeFile(at("big.bin"), pattern(3 * 1048576 + 17, 7));

    int sparse = ::open(at("sparse.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    check(sparse >= 0, "create sparse.bin");
    writeAt(sparse, pattern(65536, 1), 0);
    // This block starts at 8323072 and ends exactly at 8 MiB; the 8257536 bytes between the two
    // writes are never written, which leaves a hole where the file system supports one.
    writeAt(sparse, pattern(65536, 2), 8 * 1048576 - 65536);
    ::close(sparse);

    writeFile(at("hard-a"), "one file, two names\n");
    check(::link(at("hard-a").c_str(), at("sub/hard-b").c_str()) == 0, "link");

    writeFile(at("attrs.txt"), "with attributes\n");
    check(xattr::set(at("attrs.txt"), "com.example.tag", "blue", 4) == 0, "xattr com.example.tag");
    std::string fork = pattern(3000, 3);
    check(xattr::set(at("attrs.txt"), "com.apple.ResourceFork", fork.data(), fork.size()) == 0, "fork");
    writeFile(at("empty-fork.txt"), "fork of no bytes\n");
    // The attribute exists with a length of zero, which a copy must tell apart from no attribute.
    check(xattr::set(at("empty-fork.txt"), "com.apple.ResourceFork", "", 0) == 0, "empty fork");

    writeFile(at("nodump.txt"), "not for backups\n");
    int nodump = ::open(at("nodump.txt").c_str(), O_RDONLY);
    check(nodump >= 0, "open nodump.txt");
    int flags = 0;
    check(::ioctl(nodump, FS_IOC_GETFLAGS, &flags) == 0, "FS_IOC_GETFLAGS");
    // The flags are read first and written back with one bit added, so those the file system set
    // itself survive.
    flags |= FS_NODUMP_FL;
    check(::ioctl(nodump, FS_IOC_SETFLAGS, &flags) == 0, "FS_IOC_SETFLAGS");
    ::close(nodump);

    writeFile(at("acl-dir/acl-file"), "shared\n", 0640);
    check(acl::write(at("acl-dir/acl-file"), std::string("access:\nuser::rw-\nuser:502:r--\ngroup::r--\nmask::r--\nother::---\n")) == 0,
          "file ACL");
    // Default entries are inherited by nodes created later; acl-file already exists, so it keeps
    // the ACL written above.
    check(acl::write(at("acl-dir"), std::string("access:\nuser::rwx\nuser:502:r-x\ngroup::r-x\nmask::r-x\nother::r-x\n"
                                                "default:\nuser::rwx\nuser:502:r-x\ngroup::r-x\nmask::r-x\nother::---\n")) == 0,
          "folder ACL");

    check(::mkfifo(at("pipe").c_str(), 0640) == 0, "mkfifo");
    check(::symlink("/etc/hosts", at("abs-link").c_str()) == 0, "abs-link");
    check(::symlink("data/plain.txt", at("rel-link").c_str()) == 0, "rel-link");
    // A relative target resolves from the link's own folder, so this one climbs out of sub to
    // reach data.
    check(::symlink("../data/plain.txt", at("sub/up-link").c_str()) == 0, "up-link");

    writeFile(at("setuid-tool"), "#!/bin/sh\n", 04755);
    // writeFile does not look at the result of its own chmod, so the mode is set again under a
    // check.
    check(::chmod(at("setuid-tool").c_str(), 04755) == 0, "chmod setuid");
    writeFile(at("secret"), "for the owner\n", 0400);
    writeFile(at("odd"), "odd mode\n", 0751);
    check(::chmod(at("sticky").c_str(), 01777) == 0, "chmod sticky");
    writeFile(at("locked/inside.txt"), "inside a read-only folder\n");
    // The folder loses its write permission after inside.txt is in it; the other way round, an
    // ordinary user could not create the file.
    check(::chmod(at("locked").c_str(), 0500) == 0, "chmod locked");

    // Sizes run from 100 to 9100 bytes in steps of 1000, with seeds 10 to 19, so the contents
    // differ.
    for (int i = 0; i < 10; ++i) writeFile(at("many/s0" + std::to_string(i)), pattern(100 + i * 1000, 10 + i));
}

// The paths stand in byte order, a folder before its contents.
std::vector<std::string> TreeCopyFixture::nodes() {
    return {"abs-link", "acl-dir", "acl-dir/acl-file", "attrs.txt", "big.bin", "data", "data/plain.txt",
            "data/数据 ü.txt", "empty-fork.txt", "empty.txt", "hard-a", "locked", "locked/inside.txt", "many",
            "many/s00", "many/s01", "many/s02", "many/s03", "many/s04", "many/s05", "many/s06", "many/s07",
            "many/s08", "many/s09", "nodump.txt", "odd", "pipe", "rel-link", "secret", "setuid-tool", "sparse.bin",
            "sticky", "sub", "sub/hard-b", "sub/up-link"};
}

}  // namespace moorwick::test
