// Exclusive rename and swap, also on volumes that lack the system's forms:
// nothing that appeared at a target is ever replaced, and a swap that fails
// half-way puts both objects back.
#include "apps/transfer/AppTransferRename.hpp"
#include "platform/portable/Error.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace moorwick;
using moorwick::test::readFile;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

namespace {

// A volume without the exclusive and swap forms; `failAt` makes the Nth
// fallback rename fail with EACCES.
AppTransferRename::Calls withoutAtomicForms(int* renames = nullptr, int failAt = 0) {
    // Everything except the two forms replaced below stays the real system call, so the fallback
    // still works on real files.
    auto calls = AppTransferRename::systemCalls();
    calls.renameExclusive = [renames, failAt](const std::string&, const std::string&) {
        // The count lives with the caller, so it survives copies of this closure. It matches once
        // only: with failAt 2 the calls answer EINVAL, EACCES, then EINVAL again, which lets the
        // moves that undo a failed swap go through. A failAt of 0 never matches, because the first
        // call already counts 1.
        if (renames && ++*renames == failAt) {
            errno = EACCES;
            return -1;
        }
        // EINVAL has to be taken as "form not supported" and lead to the fallback, whereas EACCES
        // above is a real failure that must surface.
        errno = EINVAL;
        return -1;
    };
    calls.exchange = [](const std::string&, const std::string&) {
        errno = EOPNOTSUPP;
        return -1;
    };
    return calls;
}

int swapLeftovers(const std::string& folder) {
    return static_cast<int>(moorwick::test::listedNamesStartingWith(folder, ".moorwick-swap-").size());
}

}  // namespace

TEST(AppTransferRename, ExclusiveMoveNeverReplaces) {
    for (bool native : {true, false}) {
        TempDir dir;
        auto calls = native ? AppTransferRename::systemCalls() : withoutAtomicForms();
        writeFile(dir / "a", "A");
        writeFile(dir / "b", "B");
        try {
            AppTransferRename::moveExclusively(dir / "a", dir / "b", calls);
            ADD_FAILURE() << "replaced an existing target";
        } catch (const Error& e) {
            EXPECT_TRUE(e.isPosix(EEXIST)) << native;
            // The error names the occupied target, not the source.
            EXPECT_EQ(e.userInfo().at(user_info_key::filePath), dir / "b");
        }
        EXPECT_EQ(readFile(dir / "b"), "B");
        // This also shows that the refused move left "a" in place, since it can still be moved.
        AppTransferRename::moveExclusively(dir / "a", dir / "c", calls);
        EXPECT_EQ(readFile(dir / "c"), "A");
    }
}

TEST(AppTransferRename, SwapWorksWithAndWithoutTheSystemForm) {
    for (bool native : {true, false}) {
        TempDir dir;
        writeFile(dir / "a", "A");
        writeFile(dir / "b", "B");
        AppTransferRename::exchange(dir / "a", dir / "b", native ? AppTransferRename::systemCalls() : withoutAtomicForms());
        EXPECT_EQ(readFile(dir / "a"), "B");
        EXPECT_EQ(readFile(dir / "b"), "A");
        EXPECT_EQ(swapLeftovers(dir.path()), 0);
    }
}

TEST(AppTransferRename, FailedFallbackSwapPutsBothBack) {
    for (int failAt : {2, 3}) {
        TempDir dir;
        writeFile(dir / "a", "A");
        writeFile(dir / "b", "B");
        // Declared inside the loop so that each round counts from zero; a count carried over from
        // the first round would already be past 3.
        int renames = 0;
        EXPECT_THROW(AppTransferRename::exchange(dir / "a", dir / "b", withoutAtomicForms(&renames, failAt)), Error);
        EXPECT_EQ(readFile(dir / "a"), "A") << failAt;
        EXPECT_EQ(readFile(dir / "b"), "B") << failAt;
        EXPECT_EQ(swapLeftovers(dir.path()), 0) << failAt;
    }
}
