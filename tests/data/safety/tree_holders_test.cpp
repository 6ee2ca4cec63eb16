#include "data/safety/TreeHolders.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using open_files::HeldObject;
using open_files::HoldingProcess;
using open_files::Mount;

namespace {

struct stat statOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The object a process would hold open at `path`, as the process table names it.
HeldObject heldAt(const std::string& path, const std::string& shownAs, char access = 'w') {
    const struct stat st = statOf(path);
    HeldObject object;
    object.descriptor = "4";
    object.access = access;
    object.path = shownAs;
    object.device = st.st_dev;
    object.inode = st.st_ino;
    object.links = st.st_nlink;
    object.directory = S_ISDIR(st.st_mode);
    return object;
}

}  // namespace

// Each object a process holds is of the tree or not by where its file
// system shows it; where the name cannot tell (a second name of a file,
// a mount the table does not place), the tree itself is asked.
TEST(TreeHolders, AnObjectIsOfTheTreeByWhereItsFileSystemShowsIt) {
    test::TempDir dir;
    const std::string tree = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + tree + "/sub' '" + dir.path() + "/other' && echo a > '" + tree +
                          "/sub/a.db' && echo b > '" + dir.path() + "/other/b.db' && echo c > '" + dir.path() +
                          "/other/c.db' && ln '" + tree + "/sub/a.db' '" + dir.path() + "/other/a-link.db' && ln '" +
                          dir.path() + "/other/c.db' '" + dir.path() + "/other/c-link.db'"),
              0);
    const dev_t device = statOf(tree).st_dev;
    // The tree's file system shown at "/", once more from its folder "other"
    // at /Bound, and a file system of its own at /Elsewhere.
    const std::vector<Mount> mounts{{device, "/", "/"},
                                    {device, dir / "other", "/Bound"},
                                    {device, tree + "/sub", "/Shared"},
                                    {device + 1, "/", "/Elsewhere"}};

    HeldObject removed = heldAt(tree + "/sub/a.db", tree + "/sub/a.db");
    removed.removed = true;
    HeldObject mapped = heldAt(dir / "other/b.db", dir / "other/b.db", ' ');
    mapped.descriptor = "mem";
    mapped.links = 0;
    HeldObject mappedSecondName = heldAt(dir / "other/a-link.db", dir / "other/a-link.db", ' ');
    mappedSecondName.descriptor = "mem";
    mappedSecondName.links = 0;
    HeldObject socket;
    socket.path = "socket:[4711]";
    socket.device = device + 7;
    HeldObject unplaced = heldAt(tree + "/sub/a.db", "/Elsewhere/a.db");
    // A layered file system reports the device of the layer a file lies on.
    HeldObject layered = heldAt(tree + "/sub/a.db", tree + "/sub/a.db");
    layered.device = device + 9;

    const struct {
        const char* what;
        HeldObject object;
        bool ofTree;
    } cases[] = {
        {"a file below the root", heldAt(tree + "/sub/a.db", tree + "/sub/a.db"), true},
        {"the root itself", heldAt(tree, tree, 'r'), true},
        {"a file beside the tree", heldAt(dir / "other/b.db", dir / "other/b.db"), false},
        {"a folder beside the tree", heldAt(dir / "other", dir / "other", 'r'), false},
        {"a file of the tree removed since", removed, false},
        {"a file of the tree held under a second name outside it", heldAt(dir / "other/a-link.db", dir / "other/a-link.db"),
         true},
        {"a file outside with a second name outside", heldAt(dir / "other/c-link.db", dir / "other/c-link.db"), false},
        {"a file beside the tree, mapped", mapped, false},
        {"a file of the tree mapped under its second name", mappedSecondName, true},
        {"a folder of the tree shown at another place", heldAt(tree + "/sub", "/Shared", 'r'), true},
        {"a file of the tree shown at another place", heldAt(tree + "/sub/a.db", "/Shared/a.db"), true},
        {"a file beside the tree shown at another place", heldAt(dir / "other/b.db", "/Bound/b.db"), false},
        {"a file of the tree under a name the mount table does not place", unplaced, true},
        {"a file named inside on a device of its own", layered, true},
        {"a socket", socket, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<HoldingProcess> processes{{4711, "writer", {c.object}}};
        const std::string listing = tree_holders::listingOf(tree, processes, mounts);
        const std::string expected =
            c.ofTree ? "p4711\ncwriter\nf" + c.object.descriptor + "\na" + std::string(1, c.object.access) + "\n" : "";
        EXPECT_EQ(listing, expected);
    }

    // Only what is of the tree is listed, under the process that holds it.
    HeldObject workingFolder = heldAt(tree + "/sub", tree + "/sub", ' ');
    workingFolder.descriptor = "cwd";
    const std::vector<HoldingProcess> processes{
        {10, "reader", {heldAt(dir / "other/b.db", dir / "other/b.db", 'r')}},
        {11, "sh", {heldAt(dir / "other", dir / "other", 'r'), workingFolder}}};
    EXPECT_EQ(tree_holders::listingOf(tree, processes, mounts), "p11\ncsh\nfcwd\na \n");
}

// The tree is read only when a name cannot tell; then a folder of it that
// cannot be read leaves the answer unknown, unless it is one of the items a
// volume keeps for the system at its root.
TEST(TreeHolders, AnUnreadableFolderRefusesOnlyAWalkThatNeedsIt) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    test::TempDir dir;
    const std::string tree = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + tree + "/closed' '" + tree + "/.Trashes' && echo b > '" + dir.path() +
                          "/b.db' && ln '" + dir.path() + "/b.db' '" + dir.path() + "/b-link.db' && echo c > '" + dir.path() + "/c.db'"),
              0);
    const dev_t device = statOf(tree).st_dev;
    const std::vector<Mount> mounts{{device, "/", "/"}};
    const std::vector<HoldingProcess> plain{{5, "w", {heldAt(dir / "c.db", dir / "c.db")}}};
    const std::vector<HoldingProcess> secondName{{5, "w", {heldAt(dir / "b-link.db", dir / "b-link.db")}}};
    ASSERT_EQ(::chmod((tree + "/.Trashes").c_str(), 0), 0);
    EXPECT_EQ(tree_holders::listingOf(tree, secondName, mounts, {".Trashes"}), "");
    ASSERT_EQ(::chmod((tree + "/closed").c_str(), 0), 0);
    EXPECT_EQ(tree_holders::listingOf(tree, plain, mounts), "") << "no walk needed";
    try {
        tree_holders::listingOf(tree, secondName, mounts, {".Trashes"});
        ADD_FAILURE() << "a walk through an unreadable folder answered";
    } catch (const DataOperationSafetyFailure& failure) {
        EXPECT_EQ(failure.failureCase(), DataOperationSafetyFailure::Case::accessDenied);
        EXPECT_EQ(failure.path(), tree + "/closed");
    }
    ::chmod((tree + "/closed").c_str(), 0755);
    ::chmod((tree + "/.Trashes").c_str(), 0755);
}
