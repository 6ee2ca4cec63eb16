#include "platform/metadata/AccessControlList.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;

namespace {

struct OpenFd {
    int fd;
    explicit OpenFd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFd() {
        if (fd >= 0) ::close(fd);
    }
};

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size();) {
        size_t end = list.find('\0', i);
        out.push_back(list.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

}  // namespace

// A list longer than the first buffer tried must come back whole, through both
// the plain listing and the one that also reports an ACL.
TEST(ExtendedAttributes, ListsLongAttributeListsWhole) {
    test::TempDir dir;
    const std::string file = dir / "many";
    test::writeFile(file, "x");
    std::vector<std::string> wanted;
    for (int i = 0; i < 60; ++i) {
        wanted.push_back("org.example.attribute-with-a-long-name-" + std::to_string(i));
        ASSERT_EQ(xattr::set(file, wanted.back(), "v", 1), 0) << wanted.back();
    }
    OpenFd open(file);
    ASSERT_GE(open.fd, 0);

    ssize_t length = xattr::flist(open.fd, nullptr, 0);
    ASSERT_GT(length, 1024);
    std::string plain(static_cast<size_t>(length), '\0');
    ASSERT_EQ(xattr::flist(open.fd, plain.data(), plain.size()), length);

    xattr::Listing listing;
    ASSERT_EQ(xattr::flistWithAcl(open.fd, listing), 0);
    EXPECT_EQ(listing.names, plain);
    EXPECT_FALSE(listing.hasAcl);
    auto names = split(listing.names);
    std::sort(names.begin(), names.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(names, wanted);
}

// The listing reports an access ACL of a file and a folder's default ACL
// alone, and no ACL on an object with only its mode bits; the ACL entries are
// never listed as program attributes.
TEST(ExtendedAttributes, TheListingTellsWhetherAnAclIsPresent) {
    test::TempDir dir;
    const std::string plain = dir / "plain", withAccess = dir / "access", withDefault = dir / "folder";
    test::writeFile(plain, "x");
    test::writeFile(withAccess, "x");
    ASSERT_EQ(::mkdir(withDefault.c_str(), 0755), 0);
    ASSERT_EQ(xattr::set(withAccess, "com.example.tag", "t", 1), 0);
    ASSERT_EQ(acl::write(withAccess, "access:\nuser::rw-\nuser:0:r--\ngroup::r--\nmask::r--\nother::r--\n"), 0);
    ASSERT_EQ(acl::write(withDefault, "default:\nuser::rwx\nuser:0:r-x\ngroup::r-x\nmask::r-x\nother::r-x\n"), 0);
    std::optional<std::string> text;
    ASSERT_EQ(acl::read(withDefault, text), 0);
    ASSERT_TRUE(text && text->find("access:\ndefault:\n") == 0) << text.value_or("<none>");

    struct Case {
        std::string path;
        bool hasAcl;
        std::string names;
    } cases[] = {{plain, false, ""}, {withAccess, true, std::string("com.example.tag") + '\0'}, {withDefault, true, ""}};
    for (const auto& c : cases) {
        OpenFd open(c.path);
        ASSERT_GE(open.fd, 0) << c.path;
        xattr::Listing listing;
        ASSERT_EQ(xattr::flistWithAcl(open.fd, listing), 0) << c.path;
        EXPECT_EQ(listing.hasAcl, c.hasAcl) << c.path;
        EXPECT_EQ(listing.names, c.names) << c.path;
    }
}
