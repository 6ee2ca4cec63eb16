#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace moorwick::volume_facts;

TEST(VolumeFacts, StandardizesPaths) {
    std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c/", "/a/c"}, {"/a//b/./c", "/a/b/c"}, {"/..", "/"}, {"/", "/"},
        {"a/../../b", "../b"}, {"/Users/tester/Library/", "/Users/tester/Library"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(standardizedPath(in), out) << in;
}

TEST(VolumeFacts, FindsTheMountOfAPathAndItsCapacity) {
    auto proc = mountContaining("/proc/self");
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->mountPoint, "/proc");
    EXPECT_EQ(proc->fileSystemType, "proc");
    moorwick::test::TempDir dir;
    auto tmp = mountContaining(dir.path());
    ASSERT_TRUE(tmp);
    EXPECT_EQ(dir.path().rfind(tmp->mountPoint == "/" ? "/" : tmp->mountPoint + "/", 0), 0u);
    EXPECT_GT(availableCapacity(dir.path()).value_or(0), 0);
    EXPECT_GE(totalCapacity(dir.path()).value_or(0), availableCapacity(dir.path()).value_or(0));
    EXPECT_FALSE(mountContaining(dir / "missing"));
}

TEST(VolumeFacts, TheHostRegistryNamesVolumesAndAddsTheirOptions) {
    moorwick::test::TempDir dir;
    auto tmp = mountContaining(dir.path());
    ASSERT_TRUE(tmp);
    moorwick::test::writeFile(dir / "registry.json", R"({"volumes":[{"mountPoint":")" + tmp->mountPoint +
        R"(","uuid":"11111111-2222-3333-4444-555555555555","name":"Moorwick External","fileSystemType":"apfs","mountOptions":["nobrowse","noowners"]}]})");
    setenv("MOORWICK_DISK_REGISTRY", (dir / "registry.json").c_str(), 1);
    auto named = mountContaining(dir.path());
    unsetenv("MOORWICK_DISK_REGISTRY");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->volumeUUID, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(named->volumeName, "Moorwick External");
    EXPECT_EQ(named->fileSystemType, "apfs");
    EXPECT_TRUE(named->flags & mount_flag::dontBrowse);
    EXPECT_TRUE(named->flags & mount_flag::ignoreOwnership);
}
