/*
 * Proves that what an interrupted copy left behind holds nothing but a prefix of its source, and
 * that anything else is refused with the path at fault. InterruptedCopy builds a source, its
 * baseline and a leftover by hand; tests damage one side and call partialCopySnapshot, which
 * compares the source with the baseline before it looks at the destination. The last two tests
 * build smaller trees for unflushed blocks and inherited ACLs.
 */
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
    // Must stay the first member: members are initialised in the order they are declared, and both
    // paths below are made from it.
    TreeTempDir dir;
    std::string source = dir / "source";
    std::string destination = dir / "destination";
    TreeCopySnapshot baseline;

    InterruptedCopy() {
        buildRichTree(source);
        // Scanned before the commands below read the source, so it is the record a copier would
        // have held when it started.
        baseline = scanStrict(source);
        // The parent comes first among the operands, as mkdir makes them in turn and has no -p
        // here.
        run("mkdir -m 0700 " + shq(destination) + " " + shq(destination + "/a") + " " + shq(destination + "/many"));
        run("cp -a " + shq(source + "/a/deep") + " " + shq(destination + "/a/deep"));
        run("cd " + shq(source + "/many") + " && for i in $(seq 0 19); do cp -a f$i " + shq(destination + "/many/") + "; done");
        // The redirect makes a new file with default mode and times. A file cut short is accepted
        // without the source's metadata, which the copier had not applied yet.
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
    // The snapshot describes the leftover and not the source: 1000 is the length that head wrote.
    // Entries never made, such as b, are absent from it.
    EXPECT_EQ(entryAt(partial, "many/f20")->size, 1000);
    EXPECT_TRUE(entryAt(partial, "a/deep/notes.txt"));
    EXPECT_FALSE(entryAt(partial, "b"));
    EXPECT_EQ(entryAt(partial, "tagged")->resourceFork->size, 1000);

    // A destination with nothing in it is the shortest valid prefix. Its single entry is the root,
    // whose relative path is empty.
    run("rm -rf " + shq(copy.destination) + " && mkdir " + shq(copy.destination));
    TreeCopySnapshot empty = TreeCopySession::partialCopySnapshot(copy.destination, copy.source, copy.baseline, std::nullopt);
    ASSERT_EQ(empty.entries.size(), 1u);
    EXPECT_EQ(empty.entries[0].path, "");
}

TEST(TreeCopyPartialSnapshot, RejectsWhatIsNotTheSourcesOwnPrefix) {
    // Each row makes one change to a leftover that would otherwise pass, so the path in the error
    // can only come from that change. The flipped byte at offset 500 lies within the 1000 bytes
    // copied of f20, and f1 was complete, so one more byte makes it longer than its source.
    struct Row {
        const char* name;
        std::function<void(InterruptedCopy&)> damage;
        std::string path;
    } rows[] = {
        {"one flipped byte", [](InterruptedCopy& c) { run("printf X | dd of=" + shq(c.destination + "/many/f20") + " bs=1 seek=500 conv=notrunc status=none"); }, "many/f20"},
        {"one byte longer than the source", [](InterruptedCopy& c) { run("printf a >> " + shq(c.destination + "/many/f1")); }, "many/f1"},
        {"a node the source never had", [](InterruptedCopy& c) { writeFile(c.destination + "/many/stray", ""); }, "many/stray"},
        {"an attribute the source never had", [](InterruptedCopy& c) { setAttribute(c.destination + "/many/f2", "com.example.other", "x"); }, "many/f2"},
        {"a foreign resource fork", [](InterruptedCopy& c) { setAttribute(c.destination + "/tagged", "com.apple.ResourceFork", std::string(1000, 's')); }, "tagged"},
        {"another link target", [](InterruptedCopy& c) { run("ln -sfn /elsewhere " + shq(c.destination + "/absolute")); }, "absolute"},
    };
    for (const auto& r : rows) {
        // A new pair of trees for each row, since damage left by an earlier row could be reported
        // in place of the one under test.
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
    // The leftover stops at f20, so f39 has no counterpart there and only the comparison of the
    // source with its baseline can find this change.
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
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(e.userInfo().at("NSLocalizedDescription").rfind("读取目录：" + missing.destination, 0), 0u);
    }
}

TEST(TreeCopyPartialSnapshot, BlocksThatNeverReachedTheDeviceAreAcceptedAndNothingElse) {
    TreeTempDir dir;
    const std::string source = dir / "source", destination = dir / "destination";
    run("mkdir " + shq(source));
    std::string data;
    // Three blocks of 4096 bytes, filled with letters only, so a zero found later cannot have come
    // from the source.
    for (int i = 0; i < 3 * 4096; ++i) data.push_back(static_cast<char>('a' + i % 26));
    writeFile(source + "/big", data);
    TreeCopySnapshot baseline = scanStrict(source);
    // Rebuilds the destination with a damaged copy of the data and returns the error, or nothing
    // when the leftover is accepted.
    auto leftover = [&](const std::function<void(std::string&)>& damage) {
        run("rm -rf " + shq(destination) + " && mkdir -m 0700 " + shq(destination));
        std::string copied = data;
        damage(copied);
        writeFile(destination + "/big", copied);
        return treeCopyError([&] { TreeCopySession::partialCopySnapshot(destination, source, baseline, std::nullopt); });
    };
    // After a power cut or a pulled drive, pages written but never flushed read back as zeros.
    EXPECT_FALSE(leftover([](std::string& c) { std::fill(c.begin() + 4096, c.begin() + 8192, '\0'); }));
    // The last block, bytes 8192 to 12287, may be missing as well; the file keeps its full length.
    EXPECT_FALSE(leftover([](std::string& c) { std::fill(c.begin() + 8192, c.end(), '\0'); }));
    // Bytes 100 to 199 are zero while the rest of the first block holds letters, so the block as a
    // whole was not lost.
    auto partlyZero = leftover([](std::string& c) { std::fill(c.begin() + 100, c.begin() + 200, '\0'); });
    ASSERT_TRUE(partlyZero) << "zeros inside a block that also holds source bytes were written by someone";
    EXPECT_EQ(partlyZero->path(), "big");
    // A whole block again, but not of zeros: block alignment alone does not excuse a difference.
    auto foreign = leftover([](std::string& c) { std::fill(c.begin() + 4096, c.begin() + 8192, 'z'); });
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->errorCase(), Case::verificationFailed);
}

TEST(TreeCopyPartialSnapshot, AnACLInheritedBeforeTheCopyClearedItIsAccepted) {
    TreeTempDir dir;
    const std::string source = dir / "source", holder = dir / "holder", destination = dir / "holder/destination";
    run("mkdir " + shq(source) + " " + shq(holder));
    writeFile(source + "/file", "data");
    TreeCopySnapshot baseline = scanStrict(source);
    // Has to come before the folder is made, because a default ACL is handed down only at
    // creation. The destination and then the file in it receive the entry for 4321.
    run("setfacl -d -m u:4321:rwx " + shq(holder));
    run("mkdir -m 0700 " + shq(destination));  // made, killed before its inherited list was cleared
    writeFile(destination + "/file", "da", 0600);
    TreeCopySnapshot partial = TreeCopySession::partialCopySnapshot(destination, source, baseline, std::nullopt);
    // The inherited list is accepted and also recorded, so the snapshot matches the folder as it
    // stands on disk.
    ASSERT_TRUE(entryAt(partial, "") && entryAt(partial, "")->acl);

    // User 4322 is not in the default list of the parent folder, so inheritance cannot explain
    // this entry.
    run("setfacl -m u:4322:r " + shq(destination + "/file"));
    auto foreign = treeCopyError([&] { TreeCopySession::partialCopySnapshot(destination, source, baseline, std::nullopt); });
    ASSERT_TRUE(foreign) << "an entry no folder gave it is someone else's";
    EXPECT_EQ(foreign->path(), "file");
}
