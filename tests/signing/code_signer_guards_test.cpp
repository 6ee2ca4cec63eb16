// The identity guards around a signing or restore operation, the free-space
// figure, the path overlap rule and the failure entry.
#include "signing/CodeSigner.hpp"

#include "core/log/AppLogger.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <unistd.h>

namespace moorwick::signing {
namespace {

// Calls the signer's guards directly against real bundles and folders, moving, replacing or
// deleting them between the capture of an identity and the check. Operation supplies an
// application, a candidate and a matching journal record, while signingCase and posixCode turn a
// thrown error into a value to compare, so that a changed object and a missing one stay distinct.
// The failure-log tests compare the shared log before and after a call, and the last test follows
// the request to remove the login agent through the signer's entry points.
test::BundleSpec specOf(const std::string& identifier) {
    test::BundleSpec spec;
    spec.identifier = identifier;
    return spec;
}

using test::TempDir;
using Case = moorwick::CodeSigningQueries::SigningError::Case;
using Phase = SignatureOperationRecord::Phase;

// Returns nullopt when the step finishes without throwing. Only SigningError is caught; another
// exception type leaves the helper and fails the test that called it.
template <typename Step>
std::optional<Case> signingCase(Step&& step) {
    try {
        step();
    } catch (const moorwick::CodeSigningQueries::SigningError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Zero means that nothing was thrown. An Error from another domain also ends in zero, but it
// records a test failure first, so it cannot pass for success.
template <typename Step>
int posixCode(Step&& step) {
    try {
        step();
    } catch (const Error& error) {
        if (error.domain() == error_domain::posix) return error.code();
        ADD_FAILURE() << "not a POSIX error: " << error.what();
    }
    return 0;
}

// Synchronizing is replaced by a no-op, and both the backup folder and the home folder lie in the
// temporary folder, so the tests stay away from the user's own state.
CodeSigner::Configuration configurationIn(const TempDir& dir) {
    CodeSigner::Configuration configuration;
    configuration.backupDirectoryPath = dir / "state/signature-backups";
    configuration.homeDirectory = dir.path();
    configuration.services.synchronizeDirectory = [](const std::string&) {};
    return configuration;
}

// An application in its folder and a candidate copy in the operation's
// temporary folder, with the journal record of both.
struct Operation {
    // The paths below are built from one another in this order: folder, parent, application,
    // temporary folder, slot. Moving a member above one it uses would read that one before it is
    // constructed.
    TempDir dir;
    std::string parent = dir / "Applications";
    std::string app = parent + "/Tool.app";
    std::string temporary = parent + "/.Moorwick-signature-4B1E1D8C-2F4A-4C55-9E0B-2A8F3C1D7E61";
    std::string slot = temporary + "/Tool.app";
    SignatureOperationRecord record;

    // Both bundles come from the same specification, so their identities on disk are what tells
    // them apart. The bundles must exist before the captures, and the record then describes the
    // state before any exchange.
    Operation() {
        test::makeBundle(app, specOf("com.example.tool"));
        test::makeBundle(slot, specOf("com.example.tool"));
        record.id = "4B1E1D8C-2F4A-4C55-9E0B-2A8F3C1D7E61";
        record.applicationPath = app;
        record.applicationIdentity = DataPathIdentity::capture(app);
        record.applicationParentIdentity = DataPathIdentity::capture(parent);
        record.directoryPath = temporary;
        record.directoryIdentity = DataPathIdentity::capture(temporary);
        record.candidateIdentity = DataPathIdentity::capture(slot);
        record.phase = Phase::prepared;
    }
    // RENAME_EXCHANGE swaps the two names in one step. Afterwards the object recorded as the
    // candidate stands at the application's path and the original stands in the slot. A failed
    // assertion leaves only this helper, not the calling test.
    void exchange() const { ASSERT_EQ(::renameat2(AT_FDCWD, app.c_str(), AT_FDCWD, slot.c_str(), RENAME_EXCHANGE), 0); }
};

TEST(CodeSignerGuards, PathOverlapIsByWholeComponentsAfterStandardizing) {
    struct Row {
        const char* first;
        const char* second;
        bool overlaps;
    };
    // "/Applications/Other/../Tool.app/" becomes "/Applications/Tool.app" before the comparison
    // and so overlaps. "Tool.app Helper" and "Tool.appx" share only leading characters with
    // "Tool.app", not a whole component, and letter case counts.
    const Row rows[] = {
        {"/Applications/Tool.app", "/Applications/Tool.app", true},
        {"/Applications/Tool.app", "/Applications/Tool.app/Contents/MacOS", true},
        {"/Applications/Tool.app/Contents", "/Applications/Tool.app", true},
        {"/Applications/./Tool.app", "/Applications/Tool.app", true},
        {"/Applications/Other/../Tool.app/", "/Applications/Tool.app", true},
        {"/Applications/Tool.app", "/Applications/Tool.app Helper", false},
        {"/Applications/Tool.appx", "/Applications/Tool.app", false},
        {"/Applications/tool.app", "/Applications/Tool.app", false},
        {"/Applications/A.app", "/Applications/B.app", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CodeSigner::overlaps(row.first, row.second), row.overlaps) << row.first << " / " << row.second;
        // Asks again with the arguments swapped, because the rule must hold whichever path is the
        // outer one.
        EXPECT_EQ(CodeSigner::overlaps(row.second, row.first), row.overlaps) << row.second << " / " << row.first;
    }
}

TEST(CodeSignerGuards, TheFreeSpaceOfAFolderThatCannotBeReadIsUnavailable) {
    TempDir dir;
    EXPECT_GT(CodeSigner::availableTemporarySpace(dir.path()), 0);
    // A folder that cannot be read raises its own case; returning zero would look like a full
    // disk.
    EXPECT_EQ(signingCase([&] { CodeSigner::availableTemporarySpace(dir / "missing"); }),
              Case::temporaryCapacityUnavailable);
}

TEST(CodeSignerGuards, ParentAndCandidateMustStillBeTheJournaledObjects) {
    Operation op;
    CodeSigner signer(configurationIn(op.dir));
    // The untouched record must pass both guards first. A throw here would fail the test, so the
    // refusals below come from the changes made and not from the setup.
    signer.requireParent(op.record);
    signer.requireCandidate(op.record);

    // An identity absent from the record is refused, not skipped: without it there is nothing to
    // compare the folder or the candidate with.
    auto withoutDirectory = op.record;
    withoutDirectory.directoryIdentity.reset();
    EXPECT_EQ(signingCase([&] { signer.requireCandidate(withoutDirectory); }), Case::applicationChanged);
    auto withoutCandidate = op.record;
    withoutCandidate.candidateIdentity.reset();
    EXPECT_EQ(signingCase([&] { signer.requireCandidate(withoutCandidate); }), Case::applicationChanged);

    // A candidate replaced by another copy under the same name.
    ASSERT_EQ(test::shell("mv '" + op.slot + "' '" + op.temporary + "/old.app' && cp -R '" + op.temporary +
                          "/old.app' '" + op.slot + "'"),
              0);
    // The original candidate still exists as old.app while the copy is made, so the copy cannot
    // have its inode. Name and content agree, and the guard must still refuse.
    EXPECT_EQ(signingCase([&] { signer.requireCandidate(op.record); }), Case::applicationChanged);

    // A parent folder swapped for another one under the same name.
    ASSERT_EQ(test::shell("mv '" + op.parent + "' '" + op.dir.path() + "/moved' && mkdir '" + op.parent + "'"), 0);
    EXPECT_EQ(signingCase([&] { signer.requireParent(op.record); }), Case::applicationChanged);
    // A missing object is its own failure, not a changed one.
    ASSERT_EQ(test::shell("rmdir '" + op.parent + "'"), 0);
    // The temporary folder went away with the moved parent, so after the rmdir neither guard finds
    // its object. Both must report ENOENT rather than applicationChanged.
    EXPECT_EQ(posixCode([&] { signer.requireParent(op.record); }), ENOENT);
    EXPECT_EQ(posixCode([&] { signer.requireCandidate(op.record); }), ENOENT);
}

TEST(CodeSignerGuards, UnchangedApplicationMeansSameObjectVersionAndContent) {
    Operation op;
    CodeSigner signer(configurationIn(op.dir));
    const auto identity = DataPathIdentity::capture(op.app);
    const auto version = SignatureAppVersion::read(op.app);
    const auto fingerprint = SignatureSnapshot::fingerprint(op.app);
    // The baseline passes with all three expectations met; each check below then alters one of
    // them, so the refusal can be laid to that one.
    signer.requireUnchangedApplication(op.app, identity, version, fingerprint);

    auto otherBuild = version;
    otherBuild.buildVersion = "101";
    EXPECT_EQ(signingCase([&] { signer.requireUnchangedApplication(op.app, identity, otherBuild, fingerprint); }),
              Case::applicationChanged);
    EXPECT_EQ(signingCase([&] {
                  // The slot holds a bundle made from the same specification, so passing its
                  // identity changes the expected object while version and fingerprint stay as
                  // they were.
                  signer.requireUnchangedApplication(op.app, DataPathIdentity::capture(op.slot), version, fingerprint);
              }),
              Case::applicationChanged);
    // Same bundle object, same version, one resource rewritten in place.
    test::writeFile(op.app + "/Contents/Resources/extra.txt", "added after the confirmation");
    // Adding a file deeper in the bundle leaves the identity of its top folder alone. This shows
    // that the identity check would let the change through and that the fingerprint has to catch
    // it.
    EXPECT_EQ(DataPathIdentity::capture(op.app), identity);
    EXPECT_EQ(signingCase([&] { signer.requireUnchangedApplication(op.app, identity, version, fingerprint); }),
              Case::applicationChanged);
}

// Another folder under the same name; made before the old one goes, so that
// it cannot be given the old one's inode again.
void replaceWithStranger(const std::string& path) {
    // The stranger is an empty folder, not a bundle, so rows that use it test a verdict reached
    // without readable application data at that path.
    ASSERT_EQ(test::shell("mkdir '" + path + ".new' && rm -rf '" + path + "' && mv '" + path + ".new' '" + path + "'"), 0);
}

TEST(CodeSignerGuards, ExchangeIsJudgedFromWhatStandsWhere) {
    struct Row {
        const char* situation;
        Phase phase;
        std::function<void(Operation&)> arrange;
        std::optional<bool> exchanged;  // nullopt: applicationChanged
    };
    // The verdict combines three things: what stands at the application's path, what stands in the
    // slot, and the phase. The same layout can be accepted in one phase and refused in another.
    const std::vector<Row> rows = {
        {"original in place", Phase::switching, [](Operation&) {}, false},
        {"swapped", Phase::switching, [](Operation& op) { op.exchange(); }, true},
        {"swapped, committed", Phase::committed, [](Operation& op) { op.exchange(); }, true},
        {"candidate in place, slot emptied while cleaning", Phase::cleaning,
         [](Operation& op) {
             // During cleaning the displaced original may already be deleted, so the candidate at
             // the application's path is proof enough.
             op.exchange();
             test::shell("rm -rf '" + op.slot + "'");
         },
         true},
        {"candidate in place, slot empty before the commit", Phase::switching,
         [](Operation& op) {
             // Leaves the same layout as the cleaning row, but before the commit the original must
             // still be in the slot. Its absence means that something else interfered, and no
             // answer is given.
             op.exchange();
             test::shell("rm -rf '" + op.slot + "'");
         },
         std::nullopt},
        {"candidate in place, a stranger in the slot", Phase::switching,
         [](Operation& op) {
             op.exchange();
             replaceWithStranger(op.slot);
         },
         std::nullopt},
        {"updated after the commit", Phase::committed,
         [](Operation& op) {
             // After the commit a later update may replace the application. The original, still in
             // the slot, shows that the exchange took place.
             op.exchange();
             replaceWithStranger(op.app);
         },
         true},
        {"replaced before the commit", Phase::prepared,
         [](Operation& op) { replaceWithStranger(op.app); }, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.situation);
        // Each row gets its own folders, because the arrangements move and delete them.
        Operation op;
        op.record.phase = row.phase;
        row.arrange(op);
        CodeSigner signer(configurationIn(op.dir));
        // The outer optional says whether an answer is expected at all, and the inner bool is that
        // answer, so a row expecting false still takes this branch.
        if (row.exchanged) {
            EXPECT_EQ(signer.hasExchanged(op.record), *row.exchanged);
        } else {
            EXPECT_EQ(signingCase([&] { signer.hasExchanged(op.record); }), Case::applicationChanged);
        }
    }

    Operation op;
    CodeSigner signer(configurationIn(op.dir));
    auto noCandidate = op.record;
    // The exchange really happens below and the phase is committed, yet the answer stays false:
    // neither the phase nor the moved folders stand in for a recorded candidate.
    noCandidate.candidateIdentity.reset();
    noCandidate.phase = Phase::committed;
    op.exchange();
    EXPECT_FALSE(signer.hasExchanged(noCandidate)) << "without a recorded candidate nothing proves an exchange";
    test::shell("rm -rf '" + op.app + "'");
    // This uses the full record, so the failure comes from the missing application and not from a
    // missing identity.
    EXPECT_EQ(posixCode([&] { signer.hasExchanged(op.record); }), ENOENT);
}

TEST(CodeSignerGuards, ConfirmedDirectoryIsSynchronizedOnlyWhenItIsTheRecordedOne) {
    TempDir dir;
    auto configuration = configurationIn(dir);
    std::vector<std::string> synchronized;
    // The callback records folders in a local vector by reference. The vector is declared before
    // the signer and therefore outlives it.
    configuration.services.synchronizeDirectory = [&](const std::string& folder) { synchronized.push_back(folder); };
    CodeSigner signer(std::move(configuration));
    test::makeDirectories(dir / "folder");
    const auto identity = DataPathIdentity::capture(dir / "folder");
    signer.synchronizeConfirmedDirectory(dir / "folder", identity);
    EXPECT_EQ(synchronized, std::vector<std::string>{dir / "folder"});

    // The slash binds tighter than the plus, so each dir / "folder" is a finished path before the
    // command is joined. The old folder lives on as "gone", so the new one cannot take over its
    // inode.
    test::shell("mv '" + dir / "folder" + "' '" + dir / "gone" + "' && mkdir '" + dir / "folder" + "'");
    EXPECT_EQ(signingCase([&] { signer.synchronizeConfirmedDirectory(dir / "folder", identity); }),
              Case::applicationChanged);
    // The count staying at one shows that the identity is compared before the folder is
    // synchronized, not after.
    EXPECT_EQ(synchronized.size(), 1u) << "a stranger is never synchronized as the recorded folder";
}

// --- The failure entry ------------------------------------------------------

std::string logText() {
    // The drain comes before the read, so entries still waiting are in the file. A log that cannot
    // be read counts as empty, which lets a caller use its length as a starting point before
    // anything was logged. Callers cut the later text at the earlier length, which requires the
    // log to grow between the two reads.
    AppLogger::shared().drain();
    try {
        return test::readFile(AppLogger::shared().logFilePath());
    } catch (...) {
        return {};
    }
}

// An error with `length - 1` underlying errors; the one at `depth` carries a code.
Error chainWithCodeAt(int depth, int length) {
    // Depth counts from the outermost error, which is zero. With depth 2 and length 4, step 0
    // wraps step 1, which wraps step 2 with the code, which wraps step 3. Length must be at least
    // one, because back() needs an element.
    std::vector<Error> errors;
    for (int i = 0; i < length; ++i) {
        Error e(error_domain::posix, EIO, "step " + std::to_string(i));
        if (i == depth) e.withDiagnosticField("diagnostic_code", "SIGN-DEPTH");
        errors.push_back(e);
    }
    Error outer = errors.back();
    // Starts at the last error and wraps outward, so each error receives a chain that is already
    // complete beneath it.
    for (int i = length - 2; i >= 0; --i) {
        Error next = errors[static_cast<size_t>(i)];
        next.withUnderlying(outer);
        outer = next;
    }
    return outer;
}

std::optional<OperationSummaryRecord> summaryOf(const std::string& operationID) {
    for (const auto& s : AppLogger::shared().summaries().recentOperationSummariesSnapshot())
        if (s.operationID == operationID) return s;
    return std::nullopt;
}

TEST(CodeSignerFailureLog, EntryAndSummaryCarryTheRecordTheStageAndTheFirstDiagnosticCode) {
    Operation op;
    CodeSigner signer(configurationIn(op.dir));
    op.record.phase = Phase::switching;
    // The id is given in lower case and expected in upper case below, both in the entry and in the
    // summary, so the two can be matched by one spelling.
    op.record.id = "4b1e1d8c-2f4a-4c55-9e0b-2a8f3c1d7e61";

    const std::string before = logText();
    // No application path is passed, so the one in the entry must come from the record. The result
    // "success_with_warning" selects the title for unfinished cleanup instead of the one for a
    // failed operation.
    signer.logSignatureFailure(std::make_exception_ptr(chainWithCodeAt(2, 4)), &op.record, std::nullopt, "post_exchange",
                               "success_with_warning");
    const std::string added = logText().substr(before.size());
    EXPECT_NE(added.find("操作收尾未完成"), std::string::npos) << added;
    EXPECT_EQ(added.find("操作执行失败"), std::string::npos);
    const std::string id = "4B1E1D8C-2F4A-4C55-9E0B-2A8F3C1D7E61";
    for (const std::string& detail : {"operation_id: " + id, std::string("category: signature"),
                                     std::string("diagnostic_code: SIGN-DEPTH"), std::string("failure_stage: post_exchange"),
                                     "record_id: " + id, std::string("record_phase: switching"),
                                     "application_path: " + op.app})
        EXPECT_NE(added.find(detail), std::string::npos) << detail << "\n" << added;
    EXPECT_LT(added.find("failure_stage: post_exchange"), added.find("record_id: ")) << "the entry names the stage first";

    const auto summary = summaryOf(id);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->category, "signature");
    EXPECT_EQ(summary->result, "success_with_warning");
    EXPECT_EQ(summary->errorCode, "SIGN-DEPTH");
    EXPECT_EQ(summary->details.at("failure_stage"), "post_exchange");
    EXPECT_EQ(summary->details.at("record_phase"), "switching");
    // The call receives no start time, and the summary leaves the field empty instead of filling
    // in another.
    EXPECT_EQ(summary->startedAt, std::nullopt);
}

TEST(CodeSignerFailureLog, WithoutRecordTheIdIsFreshAndTheCodeIsSearchedSixDeep) {
    TempDir dir;
    CodeSigner signer(configurationIn(dir));
    struct Row {
        int depth;
        const char* code;
    };
    // Depth 5 is the sixth error and its code is found; depth 6 is the seventh and gives the
    // fallback. With eight errors in the chain, the search stops at its limit, not at the chain's
    // end.
    for (const auto& row : {Row{5, "SIGN-DEPTH"}, Row{6, "OPERATION-FAILED"}}) {
        SCOPED_TRACE(row.depth);
        const std::string before = logText();
        signer.logSignatureFailure(std::make_exception_ptr(chainWithCodeAt(row.depth, 8)), nullptr, std::nullopt,
                                   "cancel_cleanup", "failed");
        const std::string added = logText().substr(before.size());
        EXPECT_NE(added.find("操作执行失败"), std::string::npos) << added;
        EXPECT_NE(added.find(std::string("diagnostic_code: ") + row.code), std::string::npos) << added;
        EXPECT_EQ(added.find("record_id"), std::string::npos) << "absent details are left out";
        EXPECT_EQ(added.find("application_path"), std::string::npos);
        const auto at = added.find("operation_id: signature-");
        ASSERT_NE(at, std::string::npos) << added;
        // The searched label is 24 characters long, 14 for "operation_id: " and 10 for
        // "signature-", so the cut starts at the suffix. Nine characters are taken to see one past
        // the id: the first non-hexadecimal character at index 8 proves exactly eight digits.
        const std::string suffix = added.substr(at + 24, 9);
        EXPECT_EQ(suffix.size(), 9u);
        EXPECT_EQ(suffix.find_first_not_of("0123456789ABCDEF"), 8u) << suffix;
    }
    // A failure that is no program error is still logged, never thrown.
    signer.logSignatureFailure(std::make_exception_ptr(std::runtime_error("odd")), nullptr, dir / "X.app",
                               "preparation_cleanup", "failed");
    EXPECT_NE(logText().find("application_path: " + dir / "X.app"), std::string::npos);
}

// The legacy login agent re-signed applications by itself. Before the signer
// works on the program's own backup folder it asks for that agent to be taken
// away and stops with the answer's failure, before any lock or record; by
// default, with no removal given to it, it takes every piece of the agent
// away itself (the job stopped first). A backup folder of the signer's own
// never asks.
TEST(CodeSignerGuards, TheLegacyLoginAgentIsTakenAwayBeforeWorkOnTheProgramsBackupFolder) {
    TempDir dir;
    const std::string app = dir / "Applications/Notes.app";
    test::makeBundle(app, specOf("com.example.notes"));
    const std::string home = dir / "home";
    int asked = 0;
    // Leaving backupDirectoryPath unset selects the program's own folder, and leaving
    // refreshLegacyAgent unset selects the built-in removal. The home folder is temporary in both
    // cases, so the default works on test files.
    auto signerFor = [&](bool programsFolder, bool removal) {
        CodeSigner::Configuration c;
        if (!programsFolder) c.backupDirectoryPath = dir / "own/signature-backups";
        c.homeDirectory = home;
        if (removal)
            c.services.refreshLegacyAgent = [&asked] {
                ++asked;
                throw Error("test", 1, "the agent is still running");
            };
        return std::make_unique<CodeSigner>(std::move(c));
    };
    auto failureOf = [](const std::function<void()>& step) -> std::optional<Error> {
        try {
            step();
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    };

    auto program = signerFor(true, true);
    for (const auto& step : std::vector<std::function<void()>>{
             [&] { program->sign(app, std::string("com.example.notes"), false, std::nullopt, std::nullopt); },
             [&] { program->restoreSignature(app, "com.example.notes", std::nullopt, std::nullopt); }}) {
        const auto failure = failureOf(step);
        ASSERT_TRUE(failure);
        // The message arrives unchanged, so the caller sees the removal's own reason.
        EXPECT_EQ(failure->description(), "the agent is still running");
    }
    // Automatic maintenance meets the same failure but returns it as a warning instead of
    // throwing.
    const auto warnings = program->performAutomaticMaintenance(0.1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("the agent is still running"), std::string::npos) << warnings[0];
    // One request each from signing, restoring and maintenance: an earlier failure is not
    // remembered in place of asking again.
    EXPECT_EQ(asked, 3);
    EXPECT_NE(::access(program->operations.directoryPath.c_str(), F_OK), 0) << "a journal was started";
    signerFor(false, true)->prepareServices();
    EXPECT_EQ(asked, 3) << "a backup folder of its own asked for the agent";

    auto byDefault = signerFor(true, false);
    // One signer serves this call and both rounds of the loop, so having found nothing to remove
    // once must not stop it from looking again.
    EXPECT_NO_THROW(byDefault->prepareServices()) << "no agent installed";
    // Each piece is planted alone, so removing one may not depend on the other being present.
    for (const std::string piece : {home + "/Library/LaunchAgents/com.quorlen.Moorwick.re-sign.plist",
                                    home + "/Library/Application Support/Moorwick/Moorwick-ReSign.sh"}) {
        SCOPED_TRACE(piece);
        test::makeDirectories(piece.substr(0, piece.rfind('/')));
        test::writeFile(piece, "legacy");
        EXPECT_NO_THROW(byDefault->prepareServices());
        EXPECT_NE(::access(piece.c_str(), F_OK), 0) << "the piece of the agent was taken away";
    }
}

}  // namespace
}  // namespace moorwick::signing
