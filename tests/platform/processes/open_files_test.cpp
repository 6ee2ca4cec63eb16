// What every process holds, read from the process table in one pass: each
// descriptor with its mode and the identity of its object, the working
// folder, and each mapped file once, under the name it has; a removed file
// told by its link count, never by its name.
#include "platform/processes/OpenFiles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace moorwick;

namespace {

// Builds a known set of open files and mappings in the test's own process, then checks that the
// table from heldObjects() describes them. Opened holds one descriptor and closes it on
// destruction, with -1 meaning none. The order matters: descriptors and mappings must exist when
// the table is taken, and the later checks compare that snapshot with identities recorded by fstat
// during setup. Lookups by path come last and work on the files as they then stand.
struct Opened {
    int fd = -1;
    ~Opened() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(OpenFiles, EachDescriptorAndMappingOfAProcessIsListedWithItsModeAndIdentity) {
    test::TempDir dir;
    // A name with a blank and a line break, which the tables write escaped.
    const std::string mappedName = dir / "shared cache\n.db";
    const struct {
        const char* name;
        int flags;
        char access;
        bool removeAfterOpening;
    } cases[] = {
        {"read.db", O_RDONLY, 'r', false},
        {"written.db", O_WRONLY, 'w', false},
        {"both.db", O_RDWR, 'u', false},
        {"removed.db", O_WRONLY, 'w', true},
        // The very name the system gives a removed file's last name.
        {"kept.db (deleted)", O_WRONLY, 'w', false},
    };
    // Sized once and never grown: Opened has a destructor but no move, so a reallocation would
    // copy the elements and then close the descriptors the copies still name. Index i means the
    // same file in cases, opened and identities.
    std::vector<Opened> opened(std::size(cases));
    std::vector<struct stat> identities(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = dir / cases[i].name;
        // The flags in cases lack O_CREAT, so this separate descriptor makes the file first. It
        // closes at the end of each round, leaving only opened[i] on the file when the table is
        // read.
        Opened creating{::open(path.c_str(), O_WRONLY | O_CREAT, 0600)};
        ASSERT_GE(creating.fd, 0) << path;
        opened[i].fd = ::open(path.c_str(), cases[i].flags | O_CLOEXEC);
        ASSERT_GE(opened[i].fd, 0) << path;
        ASSERT_EQ(::fstat(opened[i].fd, &identities[i]), 0);
        if (cases[i].removeAfterOpening) ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    Opened mappedFile{::open(mappedName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    ASSERT_GE(mappedFile.fd, 0);
    // Two pages of 4096 bytes, so that the second mapping, at offset 4096, still lies within the
    // file.
    ASSERT_EQ(::ftruncate(mappedFile.fd, 8192), 0);
    struct stat mappedIdentity{};
    ASSERT_EQ(::fstat(mappedFile.fd, &mappedIdentity), 0);
    // Two mappings of one file: listed once.
    void* first = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mappedFile.fd, 0);
    void* second = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mappedFile.fd, 4096);
    ASSERT_NE(first, MAP_FAILED);
    ASSERT_NE(second, MAP_FAILED);
    mappedFile = Opened{};

    const auto table = open_files::heldObjects();
    ::munmap(first, 4096);
    ::munmap(second, 4096);
    ASSERT_TRUE(table);
    const auto self = std::find_if(table->begin(), table->end(),
                                   [](const open_files::HoldingProcess& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, table->end()) << "this process is in the table";
    // Gives the first object with that descriptor name, or null; the pointer leads into table and
    // lasts only as long as it. Mappings share the name "mem", so they are matched by identity
    // below instead.
    auto held = [&](const std::string& descriptor) -> const open_files::HeldObject* {
        for (const auto& object : self->objects)
            if (object.descriptor == descriptor) return &object;
        return nullptr;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto* object = held(std::to_string(opened[i].fd));
        ASSERT_TRUE(object);
        EXPECT_EQ(object->access, cases[i].access);
        // The slash binds before the plus, so the mark is added to the whole path: removed.db is
        // expected as "removed.db (deleted)", while "kept.db (deleted)" gains nothing and must
        // still count as present.
        EXPECT_EQ(object->path, dir / cases[i].name + std::string(cases[i].removeAfterOpening ? " (deleted)" : ""));
        EXPECT_EQ(object->removed(), cases[i].removeAfterOpening);
        EXPECT_TRUE(object->stated);
        EXPECT_EQ(object->device, identities[i].st_dev);
        EXPECT_EQ(object->inode, identities[i].st_ino);
        EXPECT_FALSE(object->directory);
        // Unlinking took the only name, so the count falls from 1 to 0 while the open descriptor
        // keeps the inode.
        EXPECT_EQ(object->links, cases[i].removeAfterOpening ? 0u : 1u);
    }
    const auto mappings = std::count_if(self->objects.begin(), self->objects.end(), [&](const open_files::HeldObject& o) {
        // An inode number is unique only within its device, so both are compared.
        return o.descriptor == "mem" && o.inode == mappedIdentity.st_ino && o.device == mappedIdentity.st_dev;
    });
    EXPECT_EQ(mappings, 1);
    for (const auto& object : self->objects) {
        if (object.descriptor != "mem" || object.inode != mappedIdentity.st_ino) continue;
        EXPECT_EQ(object.path, mappedName);
        EXPECT_EQ(object.access, 'w') << "one of its mappings is shared and writable";
        EXPECT_FALSE(object.range.empty());
        // Its name, looked up where this process sees it, leads to it.
        const auto found = open_files::lookUp(::getpid(), object.path);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->st_ino, mappedIdentity.st_ino);
    }

    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    const auto* working = held("cwd");
    ASSERT_TRUE(working);
    EXPECT_EQ(working->path, cwd);
    EXPECT_TRUE(working->directory);
    EXPECT_TRUE(held("txt")) << "the executable";

    const auto mounts = open_files::mounts();
    ASSERT_TRUE(mounts);
    EXPECT_TRUE(std::any_of(mounts->begin(), mounts->end(), [](const open_files::Mount& m) { return m.mountPoint == "/"; }));
    EXPECT_EQ(self->view, open_files::ownView()) << "read against this process's own mount table";
    EXPECT_FALSE(open_files::lookUp(::getpid(), dir / "removed.db")) << "a removed file's name leads nowhere";
}
