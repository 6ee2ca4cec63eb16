#include "core/treecopy/TreeCopySession.hpp"
#include "tests/core/treecopy/TreeFixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace moorwick;
using namespace moorwick::test;
using Case = TreeCopyError::Case;

namespace {

// A source tree and, beside it, what a copy interrupted midway leaves: the
// folders made so far (owner-only, as the copier makes them), some files
// complete, one file and one resource fork cut short.
struct InterruptedCopy {
    TreeTempDir dir;
    std::string source = dir / "source";
    std::string destination = dir / "destination";
    TreeCopySnapshot baseline;

    InterruptedCopy() {
        buildRichTree(source);
        baseline = scanStrict(source);
        run("mkdir -m 0700 " + shq(destination) + " " + shq(destination + "/a") + " " + shq(destination + "/many"));
        run("cp -a " + shq(source + "/a/deep") + " " + shq(destination + "/a/deep"));
        run("cd " + shq(source + "/many") + " && for i in $(seq 0 19); do cp -a f$i " + shq(destination + "/many/") + "; done");
        run("head -c 1000 " + shq(source + "/many/f20") + " > " + shq(destination + "/many/f20"));
        run("cp -P " + shq(source + "/absolute") + " " + shq(destination + "/absolute"));
        writeFile(destination + "/tagged", "tag");  // a prefix of "tagged"
        setAttribute(destination + "/tagged", "com.apple.ResourceFork", std::string(1000, 'r'));
    }

    std::optional<TreeCopyError> check() {
        return treeCopyError([&] { TreeCopySession::partialCopySnapshot(destination, source, baseline, std::nullopt); });
    }
};

}  // namespace

TEST(TreeCopyPartialSnapshot, AnInterruptedCopyIsProvenAPrefixOfTheSource) {
    InterruptedCopy copy;
    TreeCopySnapshot partial = TreeCopySession::partialCopySnapshot(copy.destination, copy.source, copy.baseline, std::nullopt);
    ASSERT_TRUE(entryAt(partial, "many/f20"));
    EXPECT_EQ(entryAt(partial, "many/f20")->size, 1000);
    EXPECT_TRUE(entryAt(partial, "a/deep/notes.txt"));
    EXPECT_FALSE(entryAt(partial, "b"));
    EXPECT_EQ(entryAt(partial, "tagged")->resourceFork->size, 1000);

    run("rm -rf " + shq(copy.destination) + " && mkdir " + shq(copy.destination));
    TreeCopySnapshot empty = TreeCopySession::partialCopySnapshot(copy.destination, copy.source, copy.baseline, std::nullopt);
    ASSERT_EQ(empty.entries.size(), 1u);
    EXPECT_EQ(empty.entries[0].path, "");
}

TEST(TreeCopyPartialSnapshot, RejectsWhatIsNotTheSourcesOwnPrefix) {
    struct Row {
        const char* name;
        std::function<void(InterruptedCopy&)> damage;
        std::string path;
    } rows[] = {
        {"one flipped byte", [](InterruptedCopy& c) { run("printf X | dd of=" + shq(c.destination + "/many/f20") + " bs=1 seek=500 conv=notrunc status=none"); }, "many/f20"},
        {"one byte longer than the source", [](InterruptedCopy& c) { run("printf a >> " + shq(c.destination + "/many/f1")); }, "many/f1"},
        {"a node the source never had", [](InterruptedCopy& c) { writeFile(c.destination + "/many/stray", ""); }, "many/stray"},
        {"an attribute the source never had", [](InterruptedCopy& c) { setAttribute(c.destination + "/many/f2", "user.other", "x"); }, "many/f2"},
        {"a foreign resource fork", [](InterruptedCopy& c) { setAttribute(c.destination + "/tagged", "com.apple.ResourceFork", std::string(1000, 's')); }, "tagged"},
        {"another link target", [](InterruptedCopy& c) { run("ln -sfn /elsewhere " + shq(c.destination + "/absolute")); }, "absolute"},
    };
    for (const auto& r : rows) {
        InterruptedCopy copy;
        r.damage(copy);
        auto error = copy.check();
        ASSERT_TRUE(error) << r.name;
        EXPECT_EQ(error->errorCase(), Case::verificationFailed) << r.name;
        EXPECT_EQ(error->path(), r.path) << r.name;
    }
}

TEST(TreeCopyPartialSnapshot, TheSourceMustStillBeAsRecorded) {
    InterruptedCopy copy;
    run("printf changed >> " + shq(copy.source + "/many/f39"));
    auto changed = copy.check();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->path(), "many/f39") << "the source is checked before the destination is read";

    InterruptedCopy missing;
    run("rm -rf " + shq(missing.destination));
    try {
        TreeCopySession::partialCopySnapshot(missing.destination, missing.source, missing.baseline, std::nullopt);
        FAIL() << "a missing destination cannot be proven";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(ENOENT));
        EXPECT_EQ(e.userInfo().at("NSLocalizedDescription").rfind("读取目录：" + missing.destination, 0), 0u);
    }
}
