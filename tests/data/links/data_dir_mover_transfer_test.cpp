// The verified migration and restore of a data folder, end to end on real
// trees: a folder holding every awkward kind of node goes out behind a link
// and comes back identical, metadata included; the refusals before the
// intent write nothing; a failure after it leaves the record for the resume
// and the data where it was, except a refusal because the data changed, which
// withdraws the copy and the record; a process killed after each durable step leaves
// the record and the disk in one of the states the switch state accepts, with
// the data whole in the place the record names.
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "tests/data/links/DataTransferFixture.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/FolderListing.hpp"
#include "tests/support/MappedWriter.hpp"
#include "tests/support/WritingProcess.hpp"
#include "platform/portable/IgnoreFailure.hpp"

using namespace moorwick;
using namespace moorwick::test;

TEST(DataDirTransfer, TheHostileTreeGoesOutAndComesBackIdentical) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    ageHoldingFolder(t);
    const TreeCopySnapshot before = scanDataFolder(t.local);
    std::vector<FileCopyProgress> reports;

    const std::string migration = t.mover.migrateRetainingOriginal(
        t.item(), t.to, std::nullopt, [&](const FileCopyProgress& p) { reports.push_back(p); }, std::nullopt);

    // Out: a link to a faithful copy carrying this link's marker; the
    // original, untouched, under its hidden backup name.
    EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
    EXPECT_NO_THROW(requireTree(t.destination, before, false));
    EXPECT_NO_THROW(requireTree(t.backup(migration), before, true));
    EXPECT_NO_THROW(t.mover.requireMarker(t.destination, t.local, DataDirType::applicationSupport, true));
    auto record = t.store.transfer(migration);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, Phase::awaitingUserVerification);
    EXPECT_EQ(record->activePath, t.destination);
    EXPECT_TRUE(record->baseline && record->backupIdentity && record->destinationIdentity);
    const auto link = t.store.managedLink(t.local);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->operationID, migration);
    EXPECT_TRUE(t.mover.runningMigrations().empty());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().stage, DataTransferStage::preparing) << "the first report comes before any guard";
    EXPECT_FALSE(exists(t.to + "/.moorwick-copy-" + migration));
    // The original set aside and the link made in its place change the
    // folder holding it; it keeps its time as every time of the data does.
    EXPECT_EQ(holding_folder_time::read(t.holding()), kHoldingFolderTime) << "after the move";

    // Back: the local folder is a faithful copy again; the external copy stays.
    const std::string restore = t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
    struct stat st {};
    ASSERT_EQ(::lstat(t.local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NO_THROW(requireTree(t.local, before, false));
    EXPECT_NO_THROW(requireTree(t.destination, before, false));
    EXPECT_FALSE(exists(t.local + "/" + DataDirMover::managedLinkMarkerFileName));
    record = t.store.transfer(restore);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, Phase::awaitingUserVerification);
    EXPECT_EQ(record->priorOperationID, migration);
    EXPECT_EQ(record->activePath, t.local);
    EXPECT_FALSE(t.store.managedLink(t.local)) << "the restore took the link out of the journal";
    EXPECT_FALSE(exists(dir / ("Home/Library/Application Support/.moorwick-restore-" + restore)));
    EXPECT_EQ(holding_folder_time::read(t.holding()), kHoldingFolderTime) << "after the way back";

    // A repeated restore of the folder that restore produced changes nothing.
    const auto journal = t.store.transfers();
    EXPECT_EQ(t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt), restore);
    EXPECT_EQ(t.store.transfers(), journal);
}

TEST(DataDirTransfer, RefusalsBeforeTheIntentWriteNothing) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(Transfer&)> arrange;
        std::function<std::string(Transfer&)> expected;
    } cases[] = {
        {"the source is a link",
         [](Transfer& t) {
             fs::create_directories(t.root + "/elsewhere");
             fs::create_directory_symlink(t.root + "/elsewhere", t.local);
         },
         [](Transfer& t) { return DataDirError::destinationExists(t.local).description(); }},
        {"the destination exists",
         [](Transfer& t) {
             t.buildTree();
             fs::create_directories(t.destination);
         },
         [](Transfer& t) { return DataDirError::destinationExists(t.destination).description(); }},
        {"the source carries a link marker",
         [](Transfer& t) {
             t.buildTree();
             writeFile(t.local + "/" + DataDirMover::managedLinkMarkerFileName, "foreign");
         },
         [](Transfer& t) {
             return DataDirError::metadataWriteFailed(
                        DataOperationSafetyFailure::conflict(t.local + "/" + DataDirMover::managedLinkMarkerFileName))
                 .description();
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        Transfer t(dir / std::to_string(n++));
        c.arrange(t);
        EXPECT_EQ(failureText([&] { t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt); }),
                  c.expected(t))
            << c.what;
        EXPECT_TRUE(t.store.transfers().empty()) << c.what;
        EXPECT_FALSE(exists(t.to + "/Sample") && std::string(c.what) != "the destination exists") << c.what;
    }
}

TEST(DataDirTransfer, AProcessWritingIntoTheFolderIsNamedAndNothingIsJournaled) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    // A real process holding a file of the folder open for writing.
    const std::string file = t.local + "/data/plain.txt";
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec 3>>'" + file + "'; exec sleep 60").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(writer) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec).string() == file) return true;
        return false;
    }));
    std::optional<DataOperationSafetyFailure::Case> refused;
    std::string text;
    try {
        t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    } catch (const DataOperationSafetyFailure& failure) {
        refused = failure.failureCase();
        text = localizedDescription(failure);
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    EXPECT_EQ(refused, DataOperationSafetyFailure::Case::writers);
    EXPECT_NE(text.find(std::to_string(writer)), std::string::npos) << "the refusal names the writer: " << text;
    EXPECT_TRUE(t.store.transfers().empty());
    EXPECT_FALSE(exists(t.destination));
    EXPECT_FALSE(fs::is_symlink(t.local));
}

// A program holding a file of the folder mapped shared and writable writes
// it with no descriptor open, and once the page is dirty its stores move no
// time of the file: either way the transfer is refused before its intent,
// naming the program, and what it stored is carried by the next transfer
// once it has let the file go.
TEST(DataDirTransfer, AProgramWritingThroughAMappingIsNamedAndWhatItStoredIsCarried) {
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "migration");
        TempDir dir;
        Transfer t(dir.path());
        t.buildTree();
        if (restore) t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        const auto transfer = [&] {
            if (restore)
                t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
            else
                t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        };
        const std::string file = (restore ? t.destination : t.local) + "/data/plain.txt";
        const size_t records = t.store.transfers().size();
        MappedWriter writer(file);
        ASSERT_TRUE(writer.valid()) << "could not map " << file;
        ASSERT_TRUE(writer.store(0, 'A'));
        letFilesAge();
        ASSERT_TRUE(writer.store(1, 'B'));

        std::optional<DataOperationSafetyFailure::Case> refused;
        std::string text;
        try {
            transfer();
        } catch (const DataOperationSafetyFailure& failure) {
            refused = failure.failureCase();
            text = localizedDescription(failure);
        }
        EXPECT_EQ(refused, DataOperationSafetyFailure::Case::writers);
        EXPECT_NE(text.find(std::to_string(writer.pid())), std::string::npos) << "the refusal names the writer: " << text;
        EXPECT_EQ(t.store.transfers().size(), records) << "a record was written";
        EXPECT_EQ(fs::is_symlink(t.local), restore);

        ASSERT_TRUE(writer.store(2, 'C'));
        ASSERT_TRUE(writer.unmap());
        EXPECT_EQ(failureText(transfer), "no failure");
        EXPECT_EQ(fs::is_symlink(t.local), !restore);
        EXPECT_EQ(readFile((restore ? t.local : t.destination) + "/data/plain.txt"), "ABCin text\n");
    }
}

// Nothing of a migration refused because its data changed is left: not its
// record, not its copy on the drive. The folder stays in use with the
// change, and the same migration runs again at once.
// The text says what became of it: withdrawn, the data as it was, to be
// tried again; not a copy kept.
bool tells(const std::string& text, const char* key) {
    const std::string told = localized(key);
    return text.find(told.substr(0, told.find("%@"))) != std::string::npos;
}

void expectRefusedAndWithdrawn(Transfer& t, const std::string& text) {
    EXPECT_NE(text, "no failure");
    EXPECT_TRUE(tells(text, "数据在操作期间发生变化或校验不一致，本次操作已撤回，原数据保持不变，可以直接重试：%@")) << text;
    EXPECT_FALSE(tells(text, "数据在操作期间发生变化或校验不一致，已保留副本，请检查后重试：%@")) << text;
    EXPECT_TRUE(t.store.transfers().empty()) << "no record left to settle";
    EXPECT_TRUE(listedNamesStartingWith(t.to, ".moorwick-").empty()) << "no copy left on the drive";
    EXPECT_FALSE(exists(t.destination));
    EXPECT_FALSE(fs::is_symlink(t.local));
    EXPECT_EQ(readFile(t.local + "/late.txt"), "written during the copy") << "the source stays as it is";
    EXPECT_TRUE(t.mover.runningMigrations().empty());
    EXPECT_TRUE(t.mover.completingPaths().empty());
    EXPECT_EQ(holding_folder_time::read(t.holding()), kHoldingFolderTime)
        << "the folder holding the data folder has the time it had before the move";
    const auto again = t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    EXPECT_EQ(t.store.transfer(again)->phase, Phase::awaitingUserVerification) << "a retry works at once";
    EXPECT_EQ(fs::read_symlink(t.local).string(), t.destination);
}

TEST(DataDirTransfer, AMigrationRefusedBecauseItsSourceChangedWithdrawsItsCopy) {
    struct Case {
        const char* what;
        DataTransferStage stage;  // when the file is written
    };
    const std::vector<Case> cases = {
        {"a file written while the copy runs", DataTransferStage::copying},
        {"a file written as the switch begins", DataTransferStage::switching},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Transfer t(dir / std::to_string(n++));
        t.buildTree();
        ageHoldingFolder(t);
        bool written = false;
        const auto sneak = [&](const FileCopyProgress& p) {
            if (!written && p.stage == c.stage) {
                writeFile(t.local + "/late.txt", "written during the copy");
                written = true;
            }
        };
        const std::string text =
            failureText([&] { t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, sneak, std::nullopt); });
        ASSERT_TRUE(written);
        expectRefusedAndWithdrawn(t, text);
    }
}

// A copy cut short by a kill whose source then changed: the resume withdraws
// the copy and the refusal stands, also when the data changes back before
// the next pass.
TEST(DataDirTransfer, AnInterruptedMigrationWhoseSourceChangedIsWithdrawnByTheResume) {
    TempDir dir;
    const auto layout = TransferLayout::under(dir.path());
    ASSERT_TRUE(killedAt(layout, "datamover.migrate.copied", "migrate", "DataDirTransfer.DISABLED_ChildRunsTheTransfer"));
    Transfer t(layout);
    const auto interrupted = *t.only();
    writeFile(t.local + "/late.txt", "written during the copy");
    const std::string text = failureText([&] { t.mover.resumeVerifiedTransfer(interrupted.operationID, {}); });
    EXPECT_EQ(t.mover.resumeVerifiedTransfer(interrupted.operationID, {}), std::nullopt) << "nothing left to resume";
    expectRefusedAndWithdrawn(t, text);
}

// The original changes after it was moved aside for the link: the refusal
// puts it back at its path, change included, before anything else, and the
// copy on the drive is withdrawn; so does the resume of a migration killed
// with the original set aside and changed afterwards.
TEST(DataDirTransfer, AnOriginalChangedAfterItWasSetAsideIsPutBackAndTheCopyWithdrawn) {
    const std::string linking = localized("正在创建符号链接...");
    const std::vector<const char*> kills = {"datamover.migrate.movedAside", "datamover.migrate.backupRecorded"};
    TempDir dir;
    {
        SCOPED_TRACE("while the migration runs");
        Transfer t(dir / "running");
        t.buildTree();
        ageHoldingFolder(t);
        bool written = false;
        const auto sneak = [&](const FileCopyProgress& p) {
            if (written || p.currentFile != linking) return;
            writeFile(t.backup(t.only()->operationID) + "/late.txt", "written during the copy");
            written = true;
        };
        const std::string text =
            failureText([&] { t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, sneak, std::nullopt); });
        ASSERT_TRUE(written);
        EXPECT_TRUE(listedNamesStartingWith(fs::path(t.local).parent_path(), ".moorwick-").empty())
            << "nothing left set aside";
        expectRefusedAndWithdrawn(t, text);
    }
    for (const char* kill : kills) {
        SCOPED_TRACE(kill);
        const auto layout = TransferLayout::under(dir / kill);
        ASSERT_TRUE(killedAt(layout, kill, "migrate", "DataDirTransfer.DISABLED_ChildRunsTheTransfer"));
        Transfer t(layout);
        const auto interrupted = *t.only();
        ASSERT_FALSE(exists(t.local)) << "killed with the original set aside";
        writeFile(t.backup(interrupted.operationID) + "/late.txt", "written during the copy");
        const std::string text = failureText([&] { t.mover.resumeVerifiedTransfer(interrupted.operationID, {}); });
        EXPECT_TRUE(listedNamesStartingWith(fs::path(t.local).parent_path(), ".moorwick-").empty())
            << "nothing left set aside";
        expectRefusedAndWithdrawn(t, text);
    }
}

// The person cancels the move, or the way back, while its copy runs: the
// transfer ends as cancelled, not as a failed copy; what it copied goes at
// once and its record with it, so the next start's pass has nothing to finish
// by itself, and the same transfer then works at once.
TEST(DataDirTransfer, ACancelWhileTheCopyRunsIsFinalAndTheSameTransferThenWorks) {
    TempDir dir;
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "the way back" : "the move");
        Transfer t(dir / (restore ? "back" : "out"));
        t.buildTree();
        const TreeCopySnapshot before = scanDataFolder(t.local);
        if (restore) t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        const auto journal = t.store.transfers();
        TaskContext context = TaskContext::capture();
        context.cancellation = TaskCancellation::make();
        const auto cancellation = context.cancellation;
        std::string text = "no failure";
        bool cancelled = false;
        {
            TaskContextScope scope(std::move(context));
            const auto cancelInTheCopy = [&](const FileCopyProgress& p) {
                if (p.stage == DataTransferStage::copying) cancellation->cancel();
            };
            try {
                if (restore) t.mover.restoreRetainingOriginal(t.item(), cancelInTheCopy, std::nullopt);
                else t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, cancelInTheCopy, std::nullopt);
            } catch (const Error& error) {
                cancelled = CancellationError::matches(error);
                text = localizedDescription(error);
            }
        }
        EXPECT_TRUE(cancelled) << "ended as: " << text;
        EXPECT_EQ(t.store.transfers(), journal) << "nothing of the cancelled transfer is journaled";
        EXPECT_TRUE(listedNamesStartingWith(t.to, ".moorwick-").empty()) << "no copy left on the drive";
        EXPECT_TRUE(listedNamesStartingWith(t.holding(), ".moorwick-restore-").empty()) << "no copy left at home";
        EXPECT_EQ(fs::is_symlink(t.local), restore) << "the folder is where it was";
        EXPECT_NO_THROW(requireTree(restore ? t.destination : t.local, before, !restore));
        EXPECT_TRUE(t.mover.runningMigrations().empty());
        EXPECT_TRUE(t.mover.completingPaths().empty());

        const std::string again = restore ? t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt)
                                          : t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        EXPECT_EQ(t.store.transfer(again)->phase, Phase::awaitingUserVerification) << "the same transfer works at once";
        EXPECT_EQ(fs::is_symlink(t.local), !restore);
    }
}

// The link replaced while the copy runs is a refusal: the restore ends at
// once, its local copy withdrawn and its record with it, the folder left
// behind the link that is there now.
TEST(DataDirTransfer, ARestoreWhoseLinkWasReplacedDuringTheCopyIsRefusedAndWithdrawn) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
    const auto journal = t.store.transfers();
    bool swapped = false;
    const auto swap = [&](const FileCopyProgress& p) {
        if (!swapped && p.stage == DataTransferStage::copying) {
            // Same target, another link object: made before the old one
            // goes, so that it cannot take over the old one's inode.
            fs::create_directory_symlink(t.destination, t.local + ".new");
            fs::rename(t.local + ".new", t.local);
            swapped = true;
        }
    };
    EXPECT_NE(failureText([&] { t.mover.restoreRetainingOriginal(t.item(), swap, std::nullopt); }), "no failure");
    ASSERT_TRUE(swapped);
    EXPECT_EQ(t.store.transfers(), journal) << "nothing of the refused restore is journaled";
    EXPECT_TRUE(fs::is_symlink(t.local)) << "the link stays in place";
    EXPECT_TRUE(listedNamesStartingWith(t.holding(), ".moorwick-restore-").empty()) << "no copy left at home";
    EXPECT_TRUE(t.mover.runningRestores().empty());
}

// A restore killed before its copy began is withdrawn only while its staging
// folder is the one it made: the recorded identity, or, killed between the
// folder's making and that record, the mark it was made with. A folder of
// the same name that is not the restore's is kept, and the intent with it.
TEST(DataDirTransfer, AnUnstartedRestoreIsWithdrawnOnlyWhenItsEmptyStagingFolderIsItsOwn) {
    TempDir dir;
    const auto replace = [](const std::string& s) {
        // Made before the old one goes, so that it cannot take over its inode.
        fs::create_directory(s + ".new");
        fs::rename(s + ".new", s);
    };
    struct Case {
        const char* what;
        const char* fault;
        std::function<void(const std::string& staging)> arrange;
        bool withdrawn;
    } cases[] = {
        {"empty recorded staging folder", "datamover.restore.stagingCreated", [](const std::string&) {}, true},
        {"a file in the staging folder", "datamover.restore.stagingCreated",
         [](const std::string& s) { writeFile(s + "/stray", "x"); }, false},
        {"another folder of the same name", "datamover.restore.stagingCreated", replace, false},
        {"the empty folder made before its identity was recorded", "datamover.restore.stagingMade",
         [](const std::string&) {}, true},
        {"a person's folder of that name before the identity was recorded", "datamover.restore.stagingMade", replace,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        Transfer t(dir / std::to_string(n++));
        t.buildTree();
        t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("MOORWICK_FAULT", c.fault, 1);
            try {
                t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
            } catch (...) {
            }
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.what << ": not killed at " << c.fault;
        const auto intent = t.only();
        ASSERT_TRUE(intent && intent->isUnstartedSymlinkRestore()) << c.what;
        c.arrange(*intent->stagingPath);

        const std::string outcome = failureText([&] { t.mover.finishUnstartedRestoreIfNeeded(t.local); });
        EXPECT_EQ(outcome == "no failure", c.withdrawn) << c.what << ": " << outcome;
        EXPECT_EQ(t.store.transfer(intent->operationID).has_value(), !c.withdrawn) << c.what;
        EXPECT_EQ(exists(*intent->stagingPath), !c.withdrawn) << c.what;
        EXPECT_TRUE(fs::is_symlink(t.local)) << c.what;
    }
}

// ---- A kill after each durable step ------------------------------------------

// ---- A kill after each durable step ------------------------------------------

namespace {
constexpr const char* kChild = "DataDirTransfer.DISABLED_ChildRunsTheTransfer";
}  // namespace

TEST(DataDirTransfer, DISABLED_ChildRunsTheTransfer) { runChildTransfer(); }

// A transfer refused after its copy began (the data in use changed while
// the copy read it, or a writer came before the second look at the data)
// ends at once: its copy is gone and its record with it, so that nothing a
// later pass finds could finish it once the cause is gone; the data stays
// in use where it was, change included, and the same transfer then works.
TEST(DataDirTransfer, ATransferRefusedAfterItsCopyBeganLeavesNothingForALaterPassToFinish) {
    struct Case {
        const char* what;
        const char* direction;
        const char* fault;  // where the child is stopped while the cause comes
        bool writer;        // a writer comes, else the file changes
    };
    const std::vector<Case> cases = {
        {"a file of the folder changed while the copy read it", "migrate", "treecopy.file-chunk-written@2", false},
        {"a writer of the folder came before the second look", "migrate", "datamover.migrate.copied", true},
        {"a file of the external copy changed while the copy read it", "restore", "treecopy.file-chunk-written@2", false},
        {"a writer of the external copy came before the second look", "restore", "datamover.restore.copied", true},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool restore = std::string(c.direction) == "restore";
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        const Transfer paths(layout);
        const std::string inUse = restore ? paths.destination : paths.local;
        std::optional<WritingProcess> writer;
        const auto refused = refusedAfterPause(layout, c.fault, c.direction, [&] {
            if (c.writer) {
                writer.emplace(inUse + "/data/plain.txt");
                ASSERT_TRUE(writer->holds(inUse + "/data/plain.txt"));
            } else {
                std::ofstream(inUse + "/big.bin", std::ios::binary | std::ios::app) << "appended";
            }
        });
        writer.reset();
        ASSERT_TRUE(refused) << "never stopped there";
        EXPECT_TRUE(*refused) << "the transfer went on";
        Transfer t(layout);
        const auto journal = t.store.transfers();
        EXPECT_EQ(journal.size(), restore ? 1u : 0u) << "a record of the refused transfer is left";
        EXPECT_TRUE(listedNamesStartingWith(t.to, ".moorwick-").empty()) << "a copy is left on the drive";
        // At home the migration's retained original stays: these tests stop where the retained copies begin.
        EXPECT_TRUE(listedNamesStartingWith(t.holding(), ".moorwick-restore-").empty()) << "a copy is left at home";
        EXPECT_EQ(fs::is_symlink(t.local), restore) << "the folder is not where it was";
        const std::string data = readFile(inUse + "/big.bin");
        if (!c.writer) EXPECT_EQ(data.substr(data.size() - 8), "appended") << "the change is not in use";

        const std::string again = restore ? t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt)
                                          : t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        EXPECT_EQ(t.store.transfer(again)->phase, Phase::awaitingUserVerification) << "the same transfer works at once";
        EXPECT_EQ(readFile((restore ? t.local : t.destination) + "/big.bin"), data) << "and carries the data as it is";
    }
}

// A refusal is final from the moment it is decided: a kill (or a power cut)
// before its withdrawal ends leaves a record the next pass only withdraws,
// never finishes or starts again, though the writer is gone by then and the
// data as it was copied. So does a change in the window between the parking
// of a restore's link and its last look at the external copy.
TEST(DataDirTransfer, ARefusalCutShortByAKillIsOnlyWithdrawnByTheNextPass) {
    struct Case {
        const char* what;
        const char* direction;
        const char* pause;  // where the cause comes
        const char* kill;   // where the withdrawal is cut short
        bool writer;        // a writer comes, else a file is written
    };
    const std::vector<Case> cases = {
        {"a migration, as its refusal is journaled", "migrate", "datamover.migrate.copied",
         "datamover.withdraw.refused", true},
        {"a migration, its copy removed", "migrate", "datamover.migrate.copied", "datamover.cancel.removed", true},
        {"a restore, as its refusal is journaled", "restore", "datamover.restore.copied",
         "datamover.withdraw.refused", true},
        {"a restore, its copy removed", "restore", "datamover.restore.copied", "datamover.cancel.removed", true},
        {"a restore changed once its link is parked", "restore", "datamover.restore.linkParked",
         "datamover.withdraw.refused", false},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool restore = std::string(c.direction) == "restore";
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        const Transfer paths(layout);
        const std::string inUse = restore ? paths.destination : paths.local;
        std::optional<WritingProcess> writer;
        bool paused = false;
        prepareChildTransfer(layout, c.direction);
        ::setenv("MOORWICK_FAULT", c.kill, 1);
        const auto status = exitAfterPauseAt(
            c.pause,
            [&] {
                try {
                    Transfer t(layout);
                    runTransfer(t, c.direction);
                } catch (...) {
                }
                ::_exit(1);
            },
            [&] {
                paused = true;
                if (c.writer) {
                    writer.emplace(inUse + "/data/plain.txt");
                    ASSERT_TRUE(writer->holds(inUse + "/data/plain.txt"));
                } else {
                    writeFile(inUse + "/late.txt", "written once the link was parked");
                }
            });
        ::unsetenv("MOORWICK_FAULT");
        writer.reset();
        ASSERT_TRUE(paused) << "never stopped at " << c.pause;
        if (status) {
            ADD_FAILURE() << "not killed at " << c.kill;
            continue;
        }
        Transfer t(layout);
        ASSERT_EQ(t.store.transfers().size(), restore ? 2u : 1u) << "the kill left no record to settle";
        const std::string id = t.only()->operationID;

        // The next passes: the refusal stands, and nothing is left of it.
        for (int pass = 0; pass < 2; ++pass)
            ignoreFailure<std::exception>([&] { t.mover.resumeVerifiedTransfer(id, {}); });
        EXPECT_FALSE(t.store.transfer(id)) << "the refused transfer's record is left";
        EXPECT_EQ(t.store.transfers().size(), restore ? 1u : 0u);
        EXPECT_EQ(fs::is_symlink(t.local), restore) << "the refused transfer was finished by a pass";
        if (!restore) EXPECT_FALSE(exists(t.destination)) << "the copy was published";
        EXPECT_TRUE(listedNamesStartingWith(t.to, ".moorwick-").empty()) << "a copy is left on the drive";
        EXPECT_TRUE(listedNamesStartingWith(t.holding(), ".moorwick-restore-").empty()) << "a copy is left at home";
        if (!c.writer) EXPECT_EQ(readFile(t.local + "/late.txt"), "written once the link was parked");

        const std::string again = restore ? t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt)
                                          : t.mover.migrateRetainingOriginal(t.item(), t.to, std::nullopt, {}, std::nullopt);
        EXPECT_EQ(t.store.transfer(again)->phase, Phase::awaitingUserVerification) << "the same transfer works at once";
    }
}

// The resume of a transfer killed once its copy was verified looks at the
// data in use again before it declares the switch, as the first run does: a
// change it finds there (after the copy is published, or once a restore's
// link is parked) refuses the transfer, which ends at once, withdrawn, the
// change in use where it was, and no later pass finishes it.
TEST(DataDirTransfer, AResumeThatFindsTheDataChangedRefusesAndWithdrawsAtOnce) {
    struct Case {
        const char* direction;
        const char* kill;
        const char* pause;  // where the resume, in a child, stops while the data changes
    };
    const std::vector<Case> cases = {
        {"migrate", "datamover.migrate.verified", "datamover.resume.published"},
        {"restore", "datamover.restore.verified", "datamover.resume.published"},
        {"restore", "datamover.restore.verified", "datamover.resume.linkParked"},
        // Killed with its link parked: the refusal puts that link back.
        {"restore", "datamover.restore.linkParked", "datamover.resume.linkParked"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + " killed at " + c.kill + ", resumed to " + c.pause);
        const bool restore = std::string(c.direction) == "restore";
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        ASSERT_TRUE(killedAt(layout, c.kill, c.direction, kChild)) << "not killed at " << c.kill;
        const std::string id = Transfer(layout).only()->operationID;
        const Transfer paths(layout);
        const std::string inUse = restore ? paths.destination : paths.local;
        bool paused = false;
        const auto status = exitAfterPauseAt(
            c.pause,
            [&] {
                Transfer t(layout);
                ignoreFailure<std::exception>([&] { t.mover.resumeVerifiedTransfer(id, {}); });
                ::_exit(0);
            },
            [&] {
                paused = true;
                writeFile(inUse + "/late.txt", "written while the resume ran");
            });
        ASSERT_TRUE(paused) << "the resume never stopped at " << c.pause;
        ASSERT_TRUE(status);
        Transfer t(layout);
        EXPECT_FALSE(t.store.transfer(id)) << "the refused transfer's record is left for a later pass";
        EXPECT_EQ(fs::is_symlink(t.local), restore) << "the transfer switched without the change";
        EXPECT_EQ(readFile(t.local + "/late.txt"), "written while the resume ran") << "the change is not in use";
        EXPECT_TRUE(listedNamesStartingWith(t.to, ".moorwick-").empty()) << "a copy is left on the drive";
        EXPECT_TRUE(listedNamesStartingWith(t.holding(), ".moorwick-restore-").empty()) << "a copy is left at home";
        if (!restore) EXPECT_FALSE(exists(t.destination)) << "the copy stays published";
    }
}

// A write into the external copy after the restore's verification and
// before its switch is never left in the retained copy alone: the restore
// checks the external copy once more when the link no longer leads there,
// refuses, and leaves the folder behind its link with the write in it.
TEST(DataDirTransfer, AWriteBetweenARestoresVerificationAndItsSwitchStaysInUse) {
    TempDir dir;
    const auto layout = TransferLayout::under(dir.path());
    const Transfer paths(layout);
    const auto refused = refusedAfterPause(layout, "datamover.restore.verified", "restore",
                                           [&] { writeFile(paths.local + "/late.txt", "written after the verification"); });
    ASSERT_TRUE(refused) << "never stopped there";
    EXPECT_TRUE(*refused) << "the restore switched without the write";
    Transfer t(layout);
    ASSERT_TRUE(fs::is_symlink(t.local)) << "the folder is not behind its link";
    EXPECT_EQ(readFile(t.local + "/late.txt"), "written after the verification");
    EXPECT_EQ(t.store.transfers().size(), 1u) << "a record of the refused restore is left";
    EXPECT_TRUE(listedNamesStartingWith(t.holding(), ".moorwick-restore-").empty()) << "a copy is left at home";

    t.mover.restoreRetainingOriginal(t.item(), {}, std::nullopt);
    EXPECT_FALSE(fs::is_symlink(t.local));
    EXPECT_EQ(readFile(t.local + "/late.txt"), "written after the verification") << "the next restore carries it";
}

TEST(DataDirTransfer, AKillAfterEachStepOfAMigrationLeavesTheStateItsRecordNames) {
    TempDir dir;
    int n = 0;
    for (const auto& row : migrationKillRows()) {
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        const auto before = killedAt(layout, row.fault, "migrate", kChild);
        ASSERT_TRUE(before) << row.fault << ": not reached";
        Transfer t(layout);
        expectMigrationRow(t, row, *before);
    }
}

TEST(DataDirTransfer, AKillAfterEachStepOfARestoreLeavesTheStateItsRecordNames) {
    TempDir dir;
    int n = 0;
    for (const auto& row : restoreKillRows()) {
        const auto layout = TransferLayout::under(dir / std::to_string(n++));
        const auto before = killedAt(layout, row.fault, "restore", kChild);
        ASSERT_TRUE(before) << row.fault << ": not reached";
        Transfer t(layout);
        expectRestoreRow(t, row, *before);
    }
}

TEST(DataDirTransfer, TheSwitchStateRefusesADiskTheRecordDoesNotAllow) {
    using Failure = DataOperationSafetyFailure;
    struct Case {
        const char* what;
        const char* fault;
        const char* direction;
        std::function<std::string(Transfer&, const DataTransferRecord&)> spoil;  // returns the expected text
    } cases[] = {
        {"a real folder back at the original beside the backup", "datamover.migrate.backupRecorded", "migrate",
         [](Transfer& t, const DataTransferRecord&) {
             fs::create_directory(t.local);
             return Failure::conflict(t.local).description();
         }},
        {"a link at the original while the original was never moved aside", "datamover.migrate.switching", "migrate",
         [](Transfer& t, const DataTransferRecord&) {
             fs::rename(t.local, t.root + "/moved");
             fs::create_directory_symlink(t.destination, t.local);
             return Failure::conflict(t.local).description();
         }},
        {"the link points elsewhere", "datamover.migrate.linked", "migrate",
         [](Transfer& t, const DataTransferRecord&) {
             fs::remove(t.local);
             fs::create_directories(t.root + "/other");
             fs::create_directory_symlink(t.root + "/other", t.local);
             return Failure::conflict(t.local).description();
         }},
        {"a stray file in the restore's staging folder", "datamover.restore.verified", "restore",
         [](Transfer&, const DataTransferRecord& r) {
             writeFile(*r.stagingPath + "/.DS_Store", "x");
             return Failure::conflict(*r.stagingPath).description();
         }},
        {"the restore's staging folder gone before the switch", "datamover.restore.verified", "restore",
         [](Transfer&, const DataTransferRecord& r) {
             fs::rename(*r.stagingPath, fs::path(*r.stagingPath).parent_path() / "elsewhere");
             return Failure::inspection(*r.stagingPath).description();
         }},
        {"a changed file in the external copy", "datamover.restore.verified", "restore",
         [](Transfer& t, const DataTransferRecord&) {
             writeFile(t.destination + "/data/plain.txt", "changed");
             return std::string("a verification failure");
         }},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        const std::string root = dir / std::to_string(n++);
        ASSERT_TRUE(killedAt(TransferLayout::under(root), c.fault, c.direction, kChild)) << c.what;
        Transfer t(root);
        const auto record = t.only();
        ASSERT_TRUE(record && record->baseline) << c.what;
        const std::string expected = c.spoil(t, *record);
        const std::string outcome = failureText([&] { t.mover.verifiedSwitchState(*record, recordedBaseline(*record)); });
        if (expected == "a verification failure") EXPECT_NE(outcome, "no failure") << c.what;
        else EXPECT_EQ(outcome, expected) << c.what;
    }
}

TEST(DataDirTransfer, FinishingARecoveredStagingFolderRemovesOnlyTheParkedLinkAndTheEmptyFolder) {
    TempDir dir;
    Transfer t(dir.path());
    const std::string staging = dir / "Home/Library/Application Support/.moorwick-restore-X";
    const std::string previous = staging + "/" + DataDirMover::previousEntryName;
    const std::string source = dir / "Ext/Sample";
    fs::create_directories(source);

    EXPECT_NO_THROW(t.mover.finishRecoveredStaging(staging, source, t.local)) << "nothing there: nothing to do";

    // A relative parked link resolves against the original's folder.
    fs::create_directories(staging);
    fs::create_directory_symlink("../../../Ext/Sample", previous);
    EXPECT_NO_THROW(t.mover.finishRecoveredStaging(staging, source, t.local));
    EXPECT_FALSE(exists(staging));

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string refusedPath;
    } cases[] = {
        {"a real folder parked", [&] { fs::create_directories(previous); }, previous},
        {"a link to another place", [&] { fs::create_directory_symlink(dir.path(), previous); }, previous},
        {"an unexpected name", [&] { writeFile(staging + "/data", "x"); }, staging},
    };
    for (const auto& c : cases) {
        fs::remove_all(staging);
        fs::create_directories(staging);
        c.arrange();
        EXPECT_EQ(failureText([&] { t.mover.finishRecoveredStaging(staging, source, t.local); }),
                  DataOperationSafetyFailure::conflict(c.refusedPath).description())
            << c.what;
        EXPECT_TRUE(exists(staging)) << c.what;
    }
}

// The external folder holds what earlier moves put there: a second folder
// goes below it too. Only a record around the folder refuses it.
TEST(DataDirTransfer, TheExternalFolderTakesASecondFolderButNoneInsideAMovedOne) {
    TempDir dir;
    Transfer t(dir.path());
    t.buildTree();
    const std::string root = fs::path(t.to).parent_path().string();
    t.mover.migrateRetainingOriginal(t.item(), t.to, root, {}, std::nullopt);
    ASSERT_TRUE(fs::is_symlink(t.local));

    DataDirItem second = t.item();
    second.name = "Second";
    second.path = t.home + "/Library/Application Support/Second";
    fs::create_directories(second.path);
    writeFile(second.path + "/notes.txt", "second");
    t.mover.migrateRetainingOriginal(second, t.to, root, {}, std::nullopt);
    EXPECT_TRUE(fs::is_symlink(second.path));
    EXPECT_EQ(readFile(t.to + "/Second/notes.txt"), "second");

    DataDirItem third = t.item();
    third.name = "Third";
    third.path = t.home + "/Library/Application Support/Third";
    fs::create_directories(third.path);
    writeFile(third.path + "/notes.txt", "third");
    const size_t journaled = t.store.transfers().size();
    std::optional<DataOperationSafetyFailure::Case> refused;
    try {
        t.mover.migrateRetainingOriginal(third, t.destination + "/Application Support", t.destination, {}, std::nullopt);
    } catch (const DataOperationSafetyFailure& failure) {
        refused = failure.failureCase();
    }
    EXPECT_EQ(refused, DataOperationSafetyFailure::Case::conflict) << "an external folder inside a moved folder";
    EXPECT_EQ(t.store.transfers().size(), journaled);
    EXPECT_FALSE(fs::is_symlink(third.path));
}
