#pragma once
// A small application bundle on disk with what the bundle-tree operations
// must keep: nested folders, framework links, a link leading out, odd modes,
// extended attributes, a sparse file and non-ASCII names; a resource-fork
// store for forks larger than Linux attributes can hold; and a comparison of
// two trees node by node.
#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/ResourceForkAccess.hpp"
#include "tests/support/FileAttributes.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace moorwick::test {

// A file of `size` bytes with data only in its first and last 4 KiB.
inline void writeSparse(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string head(4096, 'h'), tail(4096, 't');
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - 4096), static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

// <folder>/App.app, returned as its path.
inline std::string makeBundle(const std::string& folder) {
    const std::string app = folder + "/App.app";
    const std::string c = app + "/Contents";
    shell("mkdir -p '" + c + "/MacOS' '" + c + "/Resources/数据' '" + c + "/Frameworks/Kit.framework/Versions/A'");
    writeFile(c + "/Info.plist", "<plist><dict><key>CFBundleIdentifier</key><string>com.example.app</string></dict></plist>");
    writeFile(c + "/MacOS/App", std::string(300000, 'x') + "executable", 04755);
    writeFile(c + "/Resources/Résumé.txt", "unicode name");
    writeFile(c + "/Resources/数据/readonly", "read only", 0400);
    writeFile(c + "/Resources/empty", "");
    writeFile(c + "/Frameworks/Kit.framework/Versions/A/Kit", "framework binary", 0755);
    ::symlink("A", (c + "/Frameworks/Kit.framework/Versions/Current").c_str());
    ::symlink("Versions/Current/Kit", (c + "/Frameworks/Kit.framework/Kit").c_str());
    writeSparse(c + "/Resources/sparse.bin", 8 << 20);
    ::chmod((c + "/Resources/数据").c_str(), 02751);
    setAttribute(c + "/MacOS/App", "com.apple.cs.CodeDirectory", std::string("cd\0hash", 7));
    setAttribute(c + "/Info.plist", "com.apple.FinderInfo", std::string(32, '\x01'));
    setAttribute(c + "/Resources/Résumé.txt", "org.example.note", "kept");
    setAttribute(app, "com.apple.quarantine", "0081;quarantined");
    setAttribute(c, "org.example.folder", "folder attribute");
    // Extended ACLs last, so that no other node inherits the folder's default entries.
    EXPECT_EQ(acl::write(c + "/Resources/Résumé.txt", "access:\nuser::rw-\nuser:0:r--\ngroup::r--\nmask::r--\nother::r--\n"), 0);
    EXPECT_EQ(acl::write(c + "/Resources", "access:\nuser::rwx\nuser:0:r-x\ngroup::r-x\nmask::r-x\nother::r-x\n"
                                           "default:\nuser::rwx\nuser:0:r-x\ngroup::r-x\nmask::r-x\nother::r-x\n"), 0);
    return app;
}

// Resource forks of any size, kept in memory by file identity. A one-byte
// attribute marks each file that has one, so that attribute listings name it
// as they would name a real fork.
class InodeForkAccess : public ResourceForkAccess {
public:
    std::map<std::pair<dev_t, ino_t>, std::vector<char>> forks;

    static std::pair<dev_t, ino_t> key(int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return {st.st_dev, st.st_ino};
    }
    ssize_t get(int fd, void* buffer, size_t size, uint32_t position) override {
        auto it = forks.find(key(fd));
        if (it == forks.end()) {
            errno = xattr::kNoAttribute;
            return -1;
        }
        if (!buffer) return static_cast<ssize_t>(it->second.size());
        if (position >= it->second.size()) return 0;
        size_t n = std::min(size, it->second.size() - position);
        std::memcpy(buffer, it->second.data() + position, n);
        return static_cast<ssize_t>(n);
    }
    int set(int fd, const void* bytes, size_t size, uint32_t position) override {
        auto& fork = forks[key(fd)];
        if (fork.size() < position + size) fork.resize(position + size);
        if (size) std::memcpy(fork.data() + position, bytes, size);
        return xattr::fset(fd, attributeName, "R", 1);
    }
    int remove(int fd) override {
        if (!forks.erase(key(fd))) {
            errno = xattr::kNoAttribute;
            return -1;
        }
        return xattr::fremove(fd, attributeName);
    }
    int openNamedFork(int, const std::string&, int) override {
        errno = ENOTSUP;
        return -1;
    }
    void put(const std::string& path, const std::vector<char>& bytes) {
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        forks[key(fd)].clear();
        ASSERT_EQ(set(fd, bytes.data(), bytes.size(), 0), 0);
        ::close(fd);
    }
    std::vector<char> at(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return {};
        auto it = forks.find({st.st_dev, st.st_ino});
        return it == forks.end() ? std::vector<char>{} : it->second;
    }
};

inline std::vector<std::string> childNames(const std::string& folder) {
    std::vector<std::string> names = listedNames(folder);
    std::sort(names.begin(), names.end());
    return names;
}

inline std::map<std::string, std::string> attributes(const std::string& path) {
    std::map<std::string, std::string> out;
    for (const auto& name : xattr::names(path)) out[name] = attribute(path, name);
    return out;
}

// Every node of `copy` matches the node of `original` at the same place:
// type, permission bits, size, data, link text, modification time and the
// attributes other than those a copy never takes.
inline void expectSameTree(const std::string& original, const std::string& copy, const std::string& rel = "") {
    static const std::set<std::string> neverCopied = {"com.apple.quarantine", "com.apple.provenance",
                                                      "com.apple.decmpfs", "com.apple.macl"};
    struct stat a {}, b {};
    ASSERT_EQ(::lstat(original.c_str(), &a), 0) << original;
    ASSERT_EQ(::lstat(copy.c_str(), &b), 0) << "missing in the copy: " << rel;
    ASSERT_EQ(a.st_mode, b.st_mode) << "type or mode differs: " << rel;
    if (S_ISLNK(a.st_mode)) {
        char x[4096], y[4096];
        ssize_t n = ::readlink(original.c_str(), x, sizeof x), m = ::readlink(copy.c_str(), y, sizeof y);
        EXPECT_EQ(std::string(x, n), std::string(y, m)) << "link text differs: " << rel;
        return;
    }
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << rel;
    auto attrsA = attributes(original), attrsB = attributes(copy);
    for (const auto& n : neverCopied) attrsA.erase(n), attrsB.erase(n);
    EXPECT_EQ(attrsA, attrsB) << "attributes differ: " << rel;
    std::optional<std::string> aclA, aclB;
    EXPECT_EQ(acl::read(original, aclA), 0);
    EXPECT_EQ(acl::read(copy, aclB), 0);
    EXPECT_EQ(aclA, aclB) << "ACL differs: " << rel;
    if (S_ISREG(a.st_mode)) {
        EXPECT_EQ(a.st_size, b.st_size) << rel;
        ::chmod(original.c_str(), 0600), ::chmod(copy.c_str(), 0600);
        EXPECT_TRUE(readFile(original) == readFile(copy)) << "data differs: " << rel;
        ::chmod(original.c_str(), a.st_mode & 07777), ::chmod(copy.c_str(), b.st_mode & 07777);
    }
    if (S_ISDIR(a.st_mode)) {
        auto names = childNames(original);
        ASSERT_EQ(names, childNames(copy)) << "children differ: " << rel;
        for (const auto& n : names)
            expectSameTree(original + "/" + n, copy + "/" + n, rel.empty() ? n : rel + "/" + n);
    }
}

}  // namespace moorwick::test
