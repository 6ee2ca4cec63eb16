// The processes holding anything of a folder, from one reading of the
// process table: every object is of the tree by its identity, its name being
// read with the holder's own mount table and proven where the holder sees
// it, and the tree itself asked whatever a name cannot prove.
#include "core/locks/TreeHolders.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using open_files::HeldObject;
using open_files::HoldingProcess;
using open_files::Mount;
using open_files::View;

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
    object.stated = true;
    object.links = st.st_nlink;
    object.directory = S_ISDIR(st.st_mode);
    return object;
}

// The same mapped into memory, as the mapping table names it: the device it
// gives (`tableDevice`), no link count.
HeldObject mappedAt(const std::string& path, const std::string& shownAs, dev_t tableDevice, char access = 'w') {
    HeldObject object = heldAt(path, shownAs, access);
    object.descriptor = "mem";
    object.device = tableDevice;
    object.stated = false;
    object.links = 0;
    return object;
}

const View kOwnView{1, 2, 3};
const View kSandboxed{9, 2, 3};

// The tables of one look: the test's own mounts for this process, a mount
// table of their own for a sandboxed process, names looked up as the holder
// sees them (its mounts lead to this process's files: the test's file system
// is shown whole at "/" here).
struct World {
    std::vector<Mount> own;
    std::vector<Mount> sandbox;

    tree_holders::Tables tables(std::vector<HoldingProcess> processes) const {
        tree_holders::Tables t;
        t.processes = std::move(processes);
        t.mounts = own;
        t.view = kOwnView;
        const auto tableOf = [this](int32_t pid) { return pid >= 1000 ? sandbox : own; };
        t.mountsOf = [tableOf](int32_t pid) -> std::optional<std::vector<Mount>> { return tableOf(pid); };
        t.lookUp = [tableOf](int32_t pid, const std::string& path) -> std::optional<struct stat> {
            const std::vector<Mount> table = tableOf(pid);
            const Mount* best = nullptr;
            for (const auto& m : table)
                if ((m.mountPoint == "/" || path == m.mountPoint || path.rfind(m.mountPoint + "/", 0) == 0) &&
                    (!best || m.mountPoint.size() >= best->mountPoint.size()))
                    best = &m;
            if (!best) return std::nullopt;
            const std::string rest = best->mountPoint == "/" ? path : path.substr(best->mountPoint.size());
            const std::string real = best->root == "/" ? rest : best->root + rest;
            struct stat st{};
            if (::lstat(real.c_str(), &st) != 0) return std::nullopt;
            return st;
        };
        t.mapsForWriting = [](int32_t pid, dev_t, ino_t) -> std::optional<bool> {
            if (pid == 7) return false;
            if (pid == 8) return true;
            return std::nullopt;
        };
        return t;
    }
};

// The names under which process `pid` is listed as holding the tree; none
// when it is not listed.
std::vector<std::string> heldNames(const std::vector<tree_holders::Holder>& holders, int32_t pid) {
    std::vector<std::string> names;
    for (const auto& h : holders)
        if (h.pid == pid)
            for (const auto& o : h.objects) names.push_back(o.path);
    return names;
}

}  // namespace

// Each object is of the tree or not by its identity: a name places it only
// as its holder's mount table reads it and only while it still leads to the
// object; a removed file is told by its link count, whatever its name says,
// and a mapping table's device by the file system it names.
TEST(TreeHolders, EachObjectIsOfTheTreeByItsIdentityWhateverItsName) {
    test::TempDir dir;
    const std::string tree = dir / "Data";
    const std::string other = dir / "other";
    ASSERT_EQ(test::shell("mkdir -p '" + tree + "/sub' '" + other + "' && echo a > '" + tree + "/sub/a.db' && echo b > '" +
                          other + "/b.db' && echo c > '" + other + "/c.db' && ln '" + tree + "/sub/a.db' '" + other +
                          "/a-link.db' && ln '" + other + "/c.db' '" + other + "/c-link.db' && echo s > '" + tree +
                          "/session (deleted)'"),
              0);
    const dev_t device = statOf(tree).st_dev;
    // The tree's file system shown at "/", once more from its folder "other"
    // at /Bound, and a file system of its own at /Elsewhere. The sandboxed
    // process sees the tree's "sub" bound at /Box, "other" at /Out and at
    // the very place where this process sees the tree.
    World world;
    world.own = {{device, "/", "/"}, {device, other, "/Bound"}, {device, tree + "/sub", "/Shared"}, {device + 1, "/", "/Elsewhere"}};
    world.sandbox = {{device, "/", "/"}, {device, tree + "/sub", "/Box"}, {device, other, "/Out"}, {device, other, tree}};

    HeldObject removed = heldAt(tree + "/sub/a.db", tree + "/sub/a.db");
    removed.links = 0;
    HeldObject socket;
    socket.descriptor = "5";
    socket.path = "socket:[4711]";
    socket.device = device + 7;
    socket.stated = true;
    socket.links = 1;
    // A layered file system reports the device of the layer a file lies on.
    HeldObject layered = heldAt(tree + "/sub/a.db", tree + "/sub/a.db");
    layered.device = device + 9;
    HeldObject goneMapping = mappedAt(tree + "/sub/a.db", tree + "/sub/gone.db (deleted)", device);
    goneMapping.inode = statOf(other + "/b.db").st_ino + 1000000;  // no file of the tree has it

    const struct {
        const char* what;
        int32_t pid;  // 1000 and up: the sandboxed process
        HeldObject object;
        std::vector<std::string> names;  // as listed; none: not of the tree
    } cases[] = {
        {"a file below the root", 10, heldAt(tree + "/sub/a.db", tree + "/sub/a.db"), {tree + "/sub/a.db"}},
        {"the root itself", 10, heldAt(tree, tree, 'r'), {tree}},
        {"a file beside the tree", 10, heldAt(other + "/b.db", other + "/b.db"), {}},
        {"a folder beside the tree", 10, heldAt(other, other, 'r'), {}},
        {"a file of the tree removed since", 10, removed, {}},
        {"a file whose very name ends as a removed one's", 10, heldAt(tree + "/session (deleted)", tree + "/session (deleted)"),
         {tree + "/session (deleted)"}},
        {"the same file mapped", 10, mappedAt(tree + "/session (deleted)", tree + "/session (deleted)", device),
         {tree + "/session (deleted)"}},
        {"a mapping of a removed file of the tree", 10, goneMapping, {}},
        {"a file of the tree held under a second name outside it", 10, heldAt(other + "/a-link.db", other + "/a-link.db"),
         {tree + "/sub/a.db"}},
        {"a file outside with a second name outside", 10, heldAt(other + "/c-link.db", other + "/c-link.db"), {}},
        {"a file beside the tree, mapped", 10, mappedAt(other + "/b.db", other + "/b.db", device), {}},
        {"a file of the tree mapped under its second name", 10, mappedAt(other + "/a-link.db", other + "/a-link.db", device),
         {tree + "/sub/a.db"}},
        {"a folder of the tree shown at another place", 10, heldAt(tree + "/sub", "/Shared", 'r'), {tree + "/sub"}},
        {"a file of the tree shown at another place", 10, heldAt(tree + "/sub/a.db", "/Shared/a.db"), {tree + "/sub/a.db"}},
        {"a file beside the tree shown at another place", 10, heldAt(other + "/b.db", "/Bound/b.db"), {}},
        {"a file of the tree under a name the mount table does not place", 10, heldAt(tree + "/sub/a.db", "/Elsewhere/a.db"),
         {tree + "/sub/a.db"}},
        {"a file named inside on a device of its own", 10, layered, {tree + "/sub/a.db"}},
        {"a socket", 10, socket, {}},
        {"a sandboxed file of the tree through its bind mount", 1000, heldAt(tree + "/sub/a.db", "/Box/a.db"),
         {tree + "/sub/a.db"}},
        {"a sandboxed mapping of the tree through its bind mount", 1000, mappedAt(tree + "/sub/a.db", "/Box/a.db", device),
         {tree + "/sub/a.db"}},
        {"a sandboxed file beside the tree through its bind mount", 1000, heldAt(other + "/b.db", "/Out/b.db"), {}},
        {"a sandboxed working folder inside", 1000, heldAt(tree + "/sub", "/Box", ' '), {tree + "/sub"}},
        {"a sandboxed file beside the tree shown where this process sees the tree", 1000,
         heldAt(other + "/b.db", tree + "/b.db"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HoldingProcess process{c.pid, "writer", {c.object}, c.pid >= 1000 ? kSandboxed : kOwnView};
        EXPECT_EQ(heldNames(tree_holders::holdersIn(tree, world.tables({process})), c.pid), c.names);
    }
}

// On btrfs the mount table and a mapping table give the file system's
// device while stat gives the subvolume's: a mapping is of the tree by the
// file system its table names, a descriptor by the device stat gives.
TEST(TreeHolders, AMappingTablesDeviceIsTheFileSystemsNotTheSubvolumes) {
    test::TempDir dir;
    const std::string tree = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + tree + "' '" + dir.path() + "/other' && echo a > '" + tree + "/a.db' && echo b > '" +
                          dir.path() + "/other/b.db' && ln '" + tree + "/a.db' '" + dir.path() + "/other/a-link.db'"),
              0);
    const dev_t subvolume = statOf(tree).st_dev;
    const dev_t fileSystem = subvolume + 100;
    World world;
    world.own = {{fileSystem, "/", "/"}};
    world.sandbox = {{fileSystem, "/", "/"}, {fileSystem, tree, "/Box"}};
    const struct {
        const char* what;
        int32_t pid;
        HeldObject object;
        bool ofTree;
    } cases[] = {
        {"a descriptor", 10, heldAt(tree + "/a.db", tree + "/a.db"), true},
        {"a mapping", 10, mappedAt(tree + "/a.db", tree + "/a.db", fileSystem), true},
        {"a mapping through a bind mount", 1000, mappedAt(tree + "/a.db", "/Box/a.db", fileSystem), true},
        {"a mapping under a second name", 10, mappedAt(dir / "other/a-link.db", dir / "other/a-link.db", fileSystem), true},
        {"a mapping beside", 10, mappedAt(dir / "other/b.db", dir / "other/b.db", fileSystem), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HoldingProcess process{c.pid, "w", {c.object}, c.pid >= 1000 ? kSandboxed : kOwnView};
        EXPECT_EQ(heldNames(tree_holders::holdersIn(tree, world.tables({process})), c.pid),
                  c.ofTree ? std::vector<std::string>{tree + "/a.db"} : std::vector<std::string>{});
    }
}

// Asked about a whole volume, what lies on it counts by its device alone, as
// a lister asked about the file system counts it: a removed file still held
// open too, which the tree's look passes. A mapping's table names only the
// file system, so it places a removed file only where the volume is the
// whole file system, not one subvolume of several.
TEST(TreeHolders, AWholeVolumesLookCountsARemovedFileStillHeldOnIt) {
    test::TempDir dir;
    const std::string volume = dir / "Volume";
    ASSERT_EQ(test::shell("mkdir -p '" + volume + "' && echo a > '" + volume + "/a.db'"), 0);
    const dev_t device = statOf(volume).st_dev;
    HeldObject removed = heldAt(volume + "/a.db", volume + "/gone.db (deleted)");
    removed.links = 0;
    HeldObject goneMapping = mappedAt(volume + "/a.db", volume + "/gone.db (deleted)", device);
    goneMapping.inode = statOf(volume + "/a.db").st_ino + 1000000;  // no file of the volume has it
    HeldObject elsewhere = removed;
    elsewhere.device = device + 1;
    const std::vector<Mount> whole{{device, "/", "/"}, {device, "/", volume}};
    std::vector<Mount> subvolume{{device + 100, "/", "/"}, {device + 100, "/@volume", volume}};
    HeldObject subvolumeMapping = goneMapping;
    subvolumeMapping.device = device + 100;
    const struct {
        const char* what;
        std::vector<Mount> mounts;
        HeldObject object;
        bool countsForTheVolume;
    } cases[] = {
        {"a removed file", whole, removed, true},
        {"a removed file mapped", whole, goneMapping, true},
        {"a removed file of another file system", whole, elsewhere, false},
        {"a removed file of a subvolume", subvolume, removed, true},
        {"a removed file mapped from some subvolume", subvolume, subvolumeMapping, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        world.own = c.mounts;
        const auto tables = world.tables({{10, "holder", {c.object}, kOwnView}});
        EXPECT_TRUE(heldNames(tree_holders::holdersIn(volume, tables), 10).empty()) << "the tree's look";
        EXPECT_EQ(heldNames(tree_holders::holdersIn(volume, tables, {}, tree_holders::Reach::fileSystem), 10),
                  c.countsForTheVolume ? std::vector<std::string>{volume + "/gone.db (deleted)"}
                                       : std::vector<std::string>{});
    }
}

// What a process does with what it holds: a shared mapping that is not
// writable now writes once made writable where its file was opened for
// writing, which only its detailed table tells (unreadable: it may write).
TEST(TreeHolders, HowAHolderUsesWhatItHolds) {
    test::TempDir dir;
    const std::string tree = dir / "Data";
    ASSERT_EQ(test::shell("mkdir -p '" + tree + "/sub' && echo a > '" + tree + "/a.db'"), 0);
    const dev_t device = statOf(tree).st_dev;
    World world;
    world.own = {{device, "/", "/"}};
    using tree_holders::Use;
    const auto descriptor = [&](const std::string& name, char access) {
        HeldObject o = heldAt(tree + "/" + name, tree + "/" + name, access);
        return o;
    };
    const auto named = [](HeldObject o, const char* descriptor) {
        o.descriptor = descriptor;
        return o;
    };
    HeldObject code = mappedAt(tree + "/a.db", tree + "/a.db", device, 'r');
    code.code = true;
    const struct {
        const char* what;
        int32_t pid;
        HeldObject object;
        Use use;
    } cases[] = {
        {"read", 10, descriptor("a.db", 'r'), Use::reads},
        {"written", 10, descriptor("a.db", 'w'), Use::writes},
        {"read and written", 10, descriptor("a.db", 'u'), Use::writes},
        {"of a mode that cannot be read", 10, descriptor("a.db", ' '), Use::writes},
        {"a folder held open", 10, descriptor("sub", 'r'), Use::within},
        {"the working folder", 10, named(descriptor("sub", ' '), "cwd"), Use::within},
        {"the root folder", 10, named(descriptor("sub", ' '), "rtd"), Use::within},
        {"the executable", 10, named(descriptor("a.db", ' '), "txt"), Use::runs},
        {"mapped code", 10, code, Use::runs},
        {"mapped shared and writable", 10, mappedAt(tree + "/a.db", tree + "/a.db", device, 'w'), Use::writes},
        {"mapped privately", 10, mappedAt(tree + "/a.db", tree + "/a.db", device, 'r'), Use::reads},
        {"mapped shared, of a file opened read-only", 7, mappedAt(tree + "/a.db", tree + "/a.db", device, 's'), Use::reads},
        {"mapped shared, of a file opened for writing", 8, mappedAt(tree + "/a.db", tree + "/a.db", device, 's'), Use::writes},
        {"mapped shared, its table unreadable", 9, mappedAt(tree + "/a.db", tree + "/a.db", device, 's'), Use::writes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto holders = tree_holders::holdersIn(tree, world.tables({{c.pid, "p", {c.object}, kOwnView}}));
        ASSERT_EQ(holders.size(), 1u);
        ASSERT_EQ(holders[0].objects.size(), 1u);
        EXPECT_EQ(tree_holders::useOf(holders[0].objects[0]), c.use);
    }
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
    World world;
    world.own = {{device, "/", "/"}};
    const auto plain = world.tables({{5, "w", {heldAt(dir / "c.db", dir / "c.db")}, kOwnView}});
    const auto secondName = world.tables({{5, "w", {heldAt(dir / "b-link.db", dir / "b-link.db")}, kOwnView}});
    ASSERT_EQ(::chmod((tree + "/.Trashes").c_str(), 0), 0);
    EXPECT_TRUE(tree_holders::holdersIn(tree, secondName, {".Trashes"}).empty());
    ASSERT_EQ(::chmod((tree + "/closed").c_str(), 0), 0);
    EXPECT_TRUE(tree_holders::holdersIn(tree, plain).empty()) << "no walk needed";
    try {
        tree_holders::holdersIn(tree, secondName, {".Trashes"});
        ADD_FAILURE() << "a walk through an unreadable folder answered";
    } catch (const DataOperationSafetyFailure& failure) {
        EXPECT_EQ(failure.failureCase(), DataOperationSafetyFailure::Case::accessDenied);
        EXPECT_EQ(failure.path(), tree + "/closed");
    }
    ::chmod((tree + "/closed").c_str(), 0755);
    ::chmod((tree + "/.Trashes").c_str(), 0755);
}
