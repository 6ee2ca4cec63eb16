// The resource fork of a node is streamed to its copy and accepted only when
// the digest and both sizes agree with the record; a record that is already
// inconsistent, or a source fork that changed, stops before the target's fork
// is touched.
#include "core/fs/ResourceForkStream.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "tests/core/treecopy/TreeCopySessionInternals.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace moorwick;

namespace {

constexpr const char* kFork = "com.apple.ResourceFork";

// The first call passes no buffer and so returns just the length, which sizes the string for the
// second call. A negative length becomes nullopt, which keeps "no fork could be read" apart from
// an empty fork, returned as an empty string.
std::optional<std::string> forkOf(const std::string& path) {
    ssize_t n = xattr::get(path, kFork, nullptr, 0);
    if (n < 0) return std::nullopt;
    std::string value(static_cast<size_t>(n), '\0');
    xattr::get(path, kFork, value.data(), value.size());
    return value;
}

// Takes the size and the digest from the same bytes, so a record made here is consistent until a
// row spoils it on purpose.
TreeCopySnapshot::ResourceFork summary(const std::string& bytes) {
    return {static_cast<int64_t>(bytes.size()),
            ResourceForkStream::digest(ResourceForkStream::Bytes(bytes.begin(), bytes.end()))};
}

TEST(TreeCopyResourceFork, CopiesOnlyWhatTheRecordSaysAndOnlyWhenTheSourceStillMatchesIt) {
    struct Case {
        const char* name;
        std::optional<std::string> sourceFork;     // on the source when the copy runs
        std::optional<TreeCopySnapshot::ResourceFork> recorded;
        std::optional<std::string> expectedTargetFork;  // "old" stands for the target's own fork, untouched
        std::optional<TreeCopyError::Case> error;
    };
    const std::string data = "resource fork bytes";
    // Drops one byte of the digest while the recorded size still fits the source, so the record is
    // wrong in itself and the source is not to blame: verificationFailed, not sourceChanged.
    auto shortDigest = summary(data);
    shortDigest.digest.pop_back();
    const Case cases[] = {
        {"no fork recorded", data, std::nullopt, "old", std::nullopt},
        {"a fork", data, summary(data), data, std::nullopt},
        {"an empty fork", std::string(), summary(""), std::string(), std::nullopt},
        {"the source fork grew", data + "!", summary(data), "old", TreeCopyError::Case::sourceChanged},
        {"the source fork vanished", std::nullopt, summary(data), "old", TreeCopyError::Case::sourceChanged},
        {"a 31-byte digest", data, shortDigest, "old", TreeCopyError::Case::verificationFailed},
        {"bytes that do not match the digest", "resource fork BYTES", summary(data), std::nullopt,
         TreeCopyError::Case::verificationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::writeFile(dir / "source", "data");
        test::writeFile(dir / "target", "data");
        if (c.sourceFork) {
            ASSERT_EQ(xattr::set(dir / "source", kFork, c.sourceFork->data(), c.sourceFork->size()), 0);
        }
        // The target starts with a fork of its own. An untouched target still reads "old", while a
        // copied empty fork must read as an empty string, so the two outcomes cannot be confused.
        ASSERT_EQ(xattr::set(dir / "target", kFork, "old", 3), 0);

        TreeCopySnapshot snapshot;
        TreeCopySnapshot::Entry root;
        root.kind = TreeCopySnapshot::Entry::Kind::directory;
        TreeCopySnapshot::Entry entry;
        entry.path = "source";
        entry.size = 4;
        entry.resourceFork = c.recorded;
        snapshot.entries = {root, entry};
        TreeCopySession::CopyContext context(std::make_shared<const TreeCopySnapshot>(snapshot), dir.path(), dir / "copy", nullptr, nullptr, nullptr,
                                             TreeCopyProfile::strictData);

        int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        int source = ::openat(parent, "source", O_RDONLY);
        int target = ::openat(parent, "target", O_RDWR);
        try {
            TreeCopySessionInternals::copyResourceFork(entry, source, parent, "source", target, parent, "target", context);
            EXPECT_FALSE(c.error) << "no error";
            // The count covers the fork alone: 19 for "resource fork bytes", 0 for an empty fork
            // or no record. The 4 data bytes of the file are not in it.
            EXPECT_EQ(context.copiedBytes, c.recorded ? c.recorded->size : 0);
        } catch (const TreeCopyError& e) {
            ASSERT_TRUE(c.error) << e.errorDescription();
            EXPECT_EQ(e.errorCase(), *c.error);
            EXPECT_EQ(e.path(), "source");
        }
        // The digest mismatch row expects an error and names no target fork, so it skips this
        // check. "resource fork BYTES" has the recorded 19 bytes, so the size cannot give it away
        // and the target's state after the failure is left open.
        if (c.expectedTargetFork || !c.error) {
            EXPECT_EQ(forkOf(dir / "target"), c.expectedTargetFork);
        }
        ::close(target);
        ::close(source);
        ::close(parent);
    }
}

}  // namespace
