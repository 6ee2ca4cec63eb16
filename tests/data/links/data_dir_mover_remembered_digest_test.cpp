// A data folder moved behind a link is hashed once by its scan and its copy
// once by its read-back: every later check of an unchanged file takes that
// digest. A file rewritten before any of those checks, even with its size and
// modification time kept, is still read again and stops the move, exactly as
// when every check read the whole folder.
#include "core/l10n/Localization.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "tests/data/links/DataTransferFixture.hpp"
#include "tests/support/FileAge.hpp"

#include <fcntl.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Changes one byte in the middle of the file and gives it back its
// modification time: only its content and its change time differ.
void rewriteKeepingSizeAndTime(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    char byte = 0;
    const off_t middle = st.st_size / 2;
    ASSERT_EQ(::pread(fd, &byte, 1, middle), 1);
    byte = static_cast<char>(byte ^ 0x5a);
    ASSERT_EQ(::pwrite(fd, &byte, 1, middle), 1);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

std::string stagingOf(const Transfer& t) {
    for (const auto& entry : fs::directory_iterator(t.to))
        if (entry.path().filename().string().rfind(".moorwick-copy-", 0) == 0) return entry.path().string();
    return "";
}

}  // namespace

TEST(DataDirRememberedDigests, AnUnchangedFolderIsReadOnceForEveryCheck) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    letFilesAge();
    const int64_t recalled = content_digest_memo::recalledBytes();
    const std::string migration = t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
    // The source's re-check before the switch, the copy's check before it
    // and the moved-aside original's re-check take the digests of the large
    // files (3 MiB of data, 8 of a sparse file) instead of reading them.
    EXPECT_GE(content_digest_memo::recalledBytes() - recalled, int64_t{3} * (3 << 20));
    ASSERT_TRUE(t.store.transfer(migration));
}

TEST(DataDirRememberedDigests, AFileRewrittenBeforeAnyCheckIsStillCaught) {
    enum class Where { source, staging, movedAside };
    struct Step {
        const char* what;
        Where where;
    };
    const Step steps[] = {
        {"the source before the switch", Where::source},
        {"the copy before the switch", Where::staging},
        {"the original once moved aside", Where::movedAside},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        TempDir dir;
        Transfer t(dir.path());
        t.buildTree();
        letFilesAge();
        std::string changed;
        const std::string switching = localized("正在切换本地入口...");
        const std::string linking = localized("正在创建符号链接...");
        const auto rewrite = [&](const FileCopyProgress& p) {
            if (!changed.empty() || p.stage != DataTransferStage::switching) return;
            if (step.where == Where::movedAside) {
                if (p.currentFile != linking) return;
                const auto record = t.only();
                ASSERT_TRUE(record && record->backupPath);
                changed = *record->backupPath + "/big.bin";
            } else {
                if (p.currentFile != switching) return;
                // The copy's digests come from its read-back: old enough too.
                letFilesAge();
                changed = step.where == Where::source ? t.local + "/big.bin" : stagingOf(t) + "/big.bin";
            }
            rewriteKeepingSizeAndTime(changed);
        };
        const std::string failure = failureText(
            [&] { t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, rewrite, std::nullopt); });
        ASSERT_FALSE(changed.empty()) << "the step was not reached";
        EXPECT_NE(failure, "no failure");
        EXPECT_FALSE(fs::is_symlink(t.local)) << "no link was made to a copy of another content";
        // An original changed once set aside is put back at the folder's path.
        const std::string kept = step.where == Where::movedAside ? t.local + "/big.bin" : changed;
        EXPECT_TRUE(exists(kept)) << "the rewritten file stays in the data";
    }
}
