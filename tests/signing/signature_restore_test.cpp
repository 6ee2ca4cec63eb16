// Giving a re-signed application its official signature back, through the
// real service: an official build of team A is re-signed ad hoc, then
// restored from its kept original; the official bytes come back and the
// backup goes. A kill at any journal step of the restore is settled by the
// next start; an original of another team is refused before anything is
// written; earlier journal records of the application are settled first.
#include "signing/CodeSigner.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/process/ShellCommandResult.hpp"
#include "core/signing/SignatureRecordFile.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/PowerCut.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using moorwick::signing::SignatureOperationResult;
using Signer = moorwick::signing::CodeSigner;
using SigningError = moorwick::CodeSigningQueries::SigningError;
using Phase = SignatureOperationRecord::Phase;

namespace {

// Runs the signing service on sample bundles signed with codesign and judges the outcome by
// fingerprint, team, journal entries and leftover folders. A typical test builds an official
// bundle, has the service re-sign it ad hoc and asks for a restore. Service hooks replace the
// copy, the exchange or a journal checkpoint with one that fails, changes something or kills the
// process. Interrupted runs happen in a forked child, so the files on disk are what carries over
// to the next service, which is built on the same backup folder.
std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// The team that signed a bundle, as the signing tool reports it; empty for ad hoc.
std::string teamOf(const std::string& bundle) {
    // codesign prints these details on standard error, hence the redirection. The path stands in
    // single quotes, so it must not contain one itself.
    const std::string text = output("/usr/bin/codesign -dv '" + bundle + "' 2>&1");
    const auto at = text.find("TeamIdentifier=");
    if (at == std::string::npos) return {};
    // The 15 is the length of the label. With the label at 0 and the line break at 25, the length
    // is 25 - 0 - 15 = 10, which yields MWTEST0001. Without a line break the length is huge and
    // substr stops at the end of the text.
    std::string team = text.substr(at + 15, text.find('\n', at) - at - 15);
    // codesign writes these words for a signature without a team. They become the same empty
    // result as a report without the label, so an empty answer means that no team was reported,
    // whatever the cause.
    return team == "not set" ? std::string() : team;
}

// A folder that does not exist counts as empty, so a test can ask for the journal or for leftovers
// before anything has created the folder. The results are full paths, which callers open directly.
std::vector<std::string> entries(const std::string& folder) {
    if (!SignatureSnapshot::entryExists(folder)) return {};
    return SignatureRecordFile::children(folder);
}

// The search text begins with a slash, so it matches at the start of a file name and not somewhere
// in the middle of one.
std::vector<std::string> temporaryFolders(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& path : entries(folder))
        if (path.find("/.Moorwick-signature-") != std::string::npos) found.push_back(path);
    return found;
}

// An official build as a developer ships it: the sample program in a bundle
// sealed by the given team of the build's test authority.
void makeOfficialSample(const std::string& app, const std::string& identifier, const std::string& team) {
    BundleSpec spec;
    spec.identifier = identifier;
    spec.executable = "Sample";
    makeBundle(app, spec);
    const char* host = std::getenv("MOORWICK_HOST");
    ASSERT_TRUE(host) << "the test runs in a sandbox world";
    std::string sample = host;
    // The sample program lies beside the host program. A host at /build/bin/host, for example,
    // gives /build/bin/moorwick-sample-app.
    sample = sample.substr(0, sample.rfind('/')) + "/moorwick-sample-app";
    ASSERT_EQ(shell("cp '" + sample + "' '" + app + "/Contents/MacOS/Sample'"), 0);
    // Written before signing, because the signature seals the resources; adding or changing this
    // file afterwards would break it. The identifier in the text also makes the content of each
    // sample differ.
    writeFile(app + "/Contents/Resources/notes.txt", "official resources of " + identifier);
    ASSERT_EQ(shell("/usr/bin/codesign -f -s " + team + " '" + app + "' 2>/dev/null"), 0);
    // Confirms that the seal names the wanted team, since the tests about a foreign original
    // depend on that. An ASSERT here leaves this helper but does not stop the test that called it.
    ASSERT_EQ(teamOf(app), team);
}

// Runs `body` in a child that is killed when `killAt` answers true for a
// journal write; true when the child died there.
bool killedDuring(const std::function<void(Signer::Services&)>& body) {
    const pid_t child = ::fork();
    // The child swallows exceptions and leaves through _exit. It thus neither goes on with the
    // parent's test nor runs destructors, such as that of the temporary folder both processes use.
    if (child == 0) {
        Signer::Services services;
        try {
            body(services);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    // A child that finishes or throws exits with 0 and gives false, and so does one that dies of
    // another signal. Tests assert on the result, so a hook that was not reached shows up as a
    // failure.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Each service made here works on the same backup folder. Building a new one therefore plays the
// next start of the program, which knows what the earlier one left on disk and nothing else.
class RestoreTest : public ::testing::Test {
protected:
    // Declared before the paths, because members are initialized in the order of declaration and
    // both paths are built from this folder.
    TempDir dir;
    std::string backups = dir / "Support/signature-backups";
    std::string applications = dir / "Applications";

    // Takes the hooks by value and moves them into the configuration. A caller that passes a named
    // set without std::move keeps it and can give the same hooks to another service.
    std::unique_ptr<Signer> signer(Signer::Services services = {}) {
        Signer::Configuration configuration;
        configuration.backupDirectoryPath = backups;
        configuration.services = std::move(services);
        return std::make_unique<Signer>(std::move(configuration));
    }

    // Lists the files in the journal folder without reading them, so an entry that cannot be
    // parsed still counts.
    std::vector<std::string> journal() { return entries(SignatureOperationStore(backups).directoryPath); }

    // Re-signs `app` in a child killed right after its exchange, before the
    // original is kept.
    bool reSigningKilledAfterItsExchange(const std::string& app, const std::string& identifier) {
        return killedDuring([&](Signer::Services& services) {
            services.exchangeApplications = [](const std::string& application, const std::string& candidate) {
                // The exchange really happens before the kill. The application is then re-signed
                // on disk, while the service had no chance to note that the call returned.
                SignatureSnapshot::exchange(application, candidate);
                ::kill(::getpid(), SIGKILL);
            };
            signer(std::move(services))->sign(app, identifier, false, std::nullopt, std::nullopt);
        });
    }

    // An official sample re-signed ad hoc by the service: its fingerprint
    // before, and the backup record and kept original the re-signing left.
    struct ReSigned {
        // The real bundle, even where the service was called with a portal to it, so that later
        // checks read the bytes that were exchanged.
        std::string app;
        std::string identifier;
        std::string officialFingerprint;
        std::string recordFile;
        std::string keptOriginal;
    };
    // The last argument is the path handed to the service where it differs from the bundle. The
    // moved sample passes its portal; left empty, the bundle's own path is used.
    ReSigned reSignedSample(const std::string& app, const std::string& identifier, const std::string& entry = {}) {
        ReSigned s{app, identifier, {}, {}, {}};
        makeOfficialSample(app, identifier, "MWTEST0001");
        // Taken while the official signature is still in place, as this is the value a finished
        // restore has to reach again.
        s.officialFingerprint = SignatureSnapshot::fingerprint(app);
        auto service = signer();
        const SignatureOperationResult signed_ =
            service->sign(entry.empty() ? app : entry, identifier, false, std::nullopt, std::nullopt);
        EXPECT_TRUE(signed_.committed);
        // The message dereferences the warning, which works because gtest evaluates it only after
        // a failure, and this check fails only when there is a warning.
        EXPECT_FALSE(signed_.cleanupWarning) << *signed_.cleanupWarning;
        EXPECT_EQ(teamOf(app), "") << "the sample was not re-signed ad hoc";
        s.recordFile = service->history.recordPath(identifier);
        const auto backup = service->history.read(identifier);
        EXPECT_TRUE(backup) << "re-signing kept no backup";
        if (backup) s.keptOriginal = service->history.verifiedSnapshot(*backup);
        // A re-signing that ends normally leaves the journal empty. The kill tests rely on this
        // when they expect exactly one entry after the restore died.
        EXPECT_TRUE(journal().empty());
        return s;
    }

    void expectRestored(const ReSigned& s) {
        EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), s.officialFingerprint) << "the official bytes are not back";
        EXPECT_EQ(teamOf(s.app), "MWTEST0001");
        EXPECT_FALSE(SignatureSnapshot::entryExists(s.recordFile)) << "the backup record is still there";
        EXPECT_FALSE(SignatureSnapshot::entryExists(s.keptOriginal)) << "the kept original is still there";
        EXPECT_TRUE(journal().empty()) << "the journal still holds a record";
        // The service puts its temporary folders beside the bundle, so the parent is searched: for
        // /place/Apps/Sample.app that is /place/Apps.
        EXPECT_TRUE(temporaryFolders(s.app.substr(0, s.app.rfind('/'))).empty()) << "temporary material was left";
        // Asked of a new service, so the fact has to come from disk. ASSERT guards the
        // dereferences below and can be used because this helper returns nothing.
        const auto fact = signer()->facts.currentFact(s.app, true);
        ASSERT_TRUE(fact) << "no fact describes the restored application";
        EXPECT_FALSE(fact->signatureWasReplaced);
        EXPECT_EQ(fact->currentFingerprint, s.officialFingerprint);
    }
};

}  // namespace

TEST_F(RestoreTest, AnOfficialSampleMovedOutIsReSignedAndRestoredFromItsKeptOriginal) {
    // Moved out: the bundle lives on an external volume and the applications
    // folder holds a portal to it, as after a move.
    std::string place = dir / "External";
    // Without disks to attach, the test still runs with a plain folder as the external place,
    // since the portal has to be followed either way.
    if (worldCanAttachDisks()) place = attachWorldDisk("SignRestore");
    const std::string real = place + "/Apps/Sample.app";
    const std::string portal = applications + "/Sample.app";
    makeDirectories(place + "/Apps");
    makeDirectories(applications);
    makeStubPortal(portal, real, "com.example.sample.portal", "com.example.sample");

    const ReSigned s = reSignedSample(real, "com.example.sample", portal);

    const SignatureOperationResult restored = signer()->restoreSignature(portal, s.identifier, std::nullopt,
                                                                         std::nullopt);
    EXPECT_TRUE(restored.committed);
    EXPECT_EQ(restored.applicationPath, real) << "the result names the real bundle behind the portal";
    EXPECT_TRUE(restored.operationID);
    // A warning that is present but empty counts as none. When the check fails there is a warning
    // with text, so the message can dereference it.
    EXPECT_FALSE(restored.cleanupWarning && !restored.cleanupWarning->empty()) << *restored.cleanupWarning;
    expectRestored(s);
    EXPECT_TRUE(SignatureSnapshot::entryExists(portal + "/Contents/Resources/real_app_path.txt"))
        << "the portal is left as it was";
}

namespace {

// Where a restore dies: at the journal write of a phase (before it is
// written), or inside the copy, the exchange or the removal of the backup.
enum class In { checkpoint, copy, beforeExchange, afterExchange, backupRemoval };
// One way for a restore to die, together with what the next start should have to do about it. The
// in field selects the hook.
struct KillCase {
    const char* name;
    In in;
    // Set for the checkpoint cases and null for the others, whose hooks kill without asking it.
    std::function<bool(const SignatureOperationRecord&)> at;
    bool copiesAgain;  // whether the next start still has to copy the original
};

// Listed in the order of a restore. Up to the moment the prepared record is on disk the next start
// copies the original again, even if the candidate was already complete; from then on the
// candidate is used as it is.
std::vector<KillCase> restoreKillCases() {
    // The checkpoint runs before the write, so dying at a phase leaves the phase before it on
    // disk. Asking for switching, for example, gives the case in which the journal still says
    // prepared.
    auto before = [](Phase phase) {
        return [phase](const SignatureOperationRecord& r) { return r.phase == phase; };
    };
    return {
        {"only the first record written", In::checkpoint,
         [](const SignatureOperationRecord& r) { return r.phase == Phase::preparing && r.originalSourcePath && !r.directoryIdentity; },
         true},
        {"while copying", In::copy, nullptr, true},
        {"candidate complete, not yet prepared", In::checkpoint, before(Phase::prepared), true},
        {"prepared", In::checkpoint, before(Phase::switching), false},
        {"switching, before the exchange", In::beforeExchange, nullptr, false},
        {"right after the exchange", In::afterExchange, nullptr, false},
        {"committed", In::checkpoint, before(Phase::cleaning), false},
        {"while the backup is removed", In::backupRemoval, nullptr, false},
    };
}

// The services of a restore that dies as the case says.
void armKill(const KillCase& c, Signer::Services& services) {
    switch (c.in) {
    case In::checkpoint:
        // The kind is tested first, because the same service may also write records of other
        // operations. The predicate is copied into the hook, which then does not depend on the
        // case it came from.
        services.checkpoint = [at = c.at](const SignatureOperationRecord& r) {
            if (r.kind == SignatureOperationRecord::Kind::restore && at(r)) ::kill(::getpid(), SIGKILL);
        };
        break;
    case In::copy:
        // The content is copied in full, but the call does not return, so the journal cannot
        // record the candidate as complete and the next start has to copy again.
        services.copyApplication = [](const std::string& source, const std::string& destination) {
            SignatureSnapshot::copyContents(source, destination, true);
            ::kill(::getpid(), SIGKILL);
        };
        break;
    case In::beforeExchange:
    case In::afterExchange:
        // One hook serves both cases. With the flag unset it dies with the application untouched,
        // otherwise right after the two bundles changed places. The journal is at the same phase
        // in both, so the next start has to tell them apart by the files.
        services.exchangeApplications = [after = c.in == In::afterExchange](const std::string& application,
                                                                            const std::string& candidate) {
            if (after) SignatureSnapshot::exchange(application, candidate);
            ::kill(::getpid(), SIGKILL);
        };
        break;
    case In::backupRemoval:
        // Dies in place of deleting, so the record file is still there when the next start takes
        // over.
        services.deleteBackupRecordFile = [](const std::string&) { ::kill(::getpid(), SIGKILL); };
        break;
    }
}

}  // namespace

TEST_F(RestoreTest, AKillAtEachJournalStepIsSettledByTheNextStart) {
    makeDirectories(applications);
    int n = 0;
    for (const KillCase& c : restoreKillCases()) {
        SCOPED_TRACE(c.name);
        ++n;
        // A case has its own identifier and bundle, com.example.killed1 with Killed1.app for the
        // first, so its backup does not mix with that of another case.
        const std::string identifier = "com.example.killed" + std::to_string(n);
        const ReSigned s = reSignedSample(applications + "/Killed" + std::to_string(n) + ".app", identifier);

        ASSERT_TRUE(killedDuring([&](Signer::Services& services) {
            armKill(c, services);
            signer(std::move(services))->restoreSignature(s.app, identifier, std::nullopt, std::nullopt);
        })) << "the restore never reached the step";
        ASSERT_EQ(journal().size(), 1u) << "the killed restore left no journal record";
        // Read before the next start, which clears the journal. The ID is needed further down to
        // tell whether the same operation was finished or another one was made.
        const auto killed = SignatureOperationStore(backups).inventory().records.at(0);

        int copies = 0;
        Signer::Services next;
        // Copies as usual and counts. The count shows whether the next start used the candidate
        // already on disk, which the final state of the files would not reveal.
        next.copyApplication = [&](const std::string& source, const std::string& destination) {
            ++copies;
            SignatureSnapshot::copyContents(source, destination, true);
        };
        const SignatureOperationResult result =
            signer(std::move(next))->restoreSignature(s.app, identifier, std::nullopt, std::nullopt);
        EXPECT_TRUE(result.committed);
        EXPECT_EQ(copies, c.copiesAgain ? 1 : 0);
        // After a new copy the restore may run as a new operation with its own ID, so the two IDs
        // are compared only where the candidate was reused.
        if (!c.copiesAgain) {
            EXPECT_EQ(result.operationID, killed.id) << "the interrupted restore was not the one finished";
        }
        expectRestored(s);
    }
}

// A moved application restored from its kept original on the same external
// drive: the candidate, the exchange and the removal of the kept original
// all write to that drive. It loses its power right after each step (a kill
// there first), comes back with whatever it had on its platters, and the
// next start still ends with the official bytes in place and nothing of the
// restore's material or of the backup left.
TEST_F(RestoreTest, AnExternalDriveThatLosesPowerAfterEachStepLosesNothing) {
    // The power cut needs a real attached volume, so there is no plain folder to fall back on
    // here, unlike in the test of the moved sample.
    if (!worldCanAttachDisks()) GTEST_SKIP() << "needs a world that attaches disks";
    const std::string drive = "Restore Power";
    const std::string place = attachWorldDisk(drive);
    const std::string keep = place + "/Moorwick Backups";
    makeDirectories(place + "/Apps");
    ASSERT_EQ(::mkdir(keep.c_str(), 0700), 0);
    int n = 0;
    for (const KillCase& c : restoreKillCases()) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string identifier = "com.example.power" + std::to_string(n);
        ReSigned s = reSignedSample(place + "/Apps/Power" + std::to_string(n) + ".app", identifier);
        {
            // The upkeep pass moved the kept original to the drive.
            Signer::Services services;
            // Answers any request with the folder on the drive, so the kept original moves there
            // whatever the arguments are.
            services.backupDestination = [keep](const std::string&, int64_t) {
                return SignatureDirectoryLocation::capture(keep);
            };
            auto mover = signer(std::move(services));
            ASSERT_TRUE(mover->relocateInternalBackup(mover->history.readRecord(s.recordFile), s.recordFile));
            // The path noted by reSignedSample is out of date after the move. It is read again
            // from the record so that expectRestored looks for leftovers on the drive.
            s.keptOriginal = mover->history.verifiedSnapshot(mover->history.readRecord(s.recordFile));
            // Searching at position 0 tests for a prefix. The original has to be on the drive, or
            // the power cut would not touch it and the round would prove nothing.
            ASSERT_EQ(s.keptOriginal.rfind(keep + "/", 0), 0u);
        }
        // Writes the set-up out to the drive first. What the power cut can then take away is the
        // work of the restore, not the sample or its backup.
        flushVolumesOf({place});

        ASSERT_TRUE(killedDuring([&](Signer::Services& services) {
            armKill(c, services);
            signer(std::move(services))->restoreSignature(s.app, identifier, std::nullopt, std::nullopt);
        })) << "the restore never reached the step";
        worldHost({"disk", "power-cut", drive});

        // Copies are not counted here as they are after a plain kill, because what reached the
        // drive decides how much has to be done again. The final state is what has to be the same.
        const SignatureOperationResult result = signer()->restoreSignature(s.app, identifier, std::nullopt, std::nullopt);
        EXPECT_TRUE(result.committed);
        expectRestored(s);
    }
    detachWorldDisk(drive);
}

TEST_F(RestoreTest, AnOriginalOfAnotherTeamIsRefusedWithNothingWritten) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    const std::string foreign = dir / "Downloads/Sample.app";
    // Same sample and same identifier, but sealed by the second test team. The bundle is thus a
    // valid official build, and the team is what has to give it away.
    makeOfficialSample(foreign, "com.example.sample", "MWTEST0002");

    const std::string reSignedFingerprint = SignatureSnapshot::fingerprint(s.app);
    // The whole file is kept for comparison, so any rewrite of the record by the refused restore
    // would show, even one that leaves its meaning alone.
    const std::string record = readFile(s.recordFile);
    const std::string foreignFingerprint = SignatureSnapshot::fingerprint(foreign);
    try {
        signer()->restoreSignature(s.app, s.identifier, foreign, std::nullopt);
        FAIL() << "an original of another team was accepted";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.errorCase(), SigningError::Case::originalApplicationMismatch) << e.what();
    }
    EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), reSignedFingerprint) << "the installed application changed";
    EXPECT_EQ(SignatureSnapshot::fingerprint(foreign), foreignFingerprint) << "the chosen original changed";
    EXPECT_TRUE(journal().empty()) << "a journal record was written";
    EXPECT_TRUE(temporaryFolders(applications).empty()) << "a temporary folder was made";
    EXPECT_EQ(readFile(s.recordFile), record) << "the backup record changed";
    EXPECT_TRUE(SignatureSnapshot::entryExists(s.keptOriginal));

    // The kept original still restores.
    EXPECT_TRUE(signer()->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt).committed);
    expectRestored(s);
}

// Nothing can be found where the application or the chosen original should
// be (a portal whose drive is away, a copy that was deleted): the signer says
// which path it could not follow, and nothing is written.
TEST_F(RestoreTest, AnApplicationOrOriginalThatCannotBeFoundIsRefusedWithNothingWritten) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    // Nothing is created at this path, so the portal made from it leads nowhere. That portal is
    // the application in the first row and the chosen original in the third.
    const std::string pulled = dir / "Pulled Drive/Sample.app";
    const std::string portal = dir / "Portals/Sample.app";
    makeStubPortal(portal, pulled, "com.example.sample.portal", "com.example.sample");
    struct Row {
        const char* what;
        std::string app;
        std::optional<std::string> original;
    };
    const std::vector<Row> rows = {
        {"the application behind a portal is gone", portal, std::nullopt},
        {"the chosen original was deleted", s.app, dir / "Downloads/Sample.app"},
        {"the chosen original is a portal to nothing", s.app, portal},
    };
    // Taken once before the loop, so the rows are compared with the state before the first of them
    // and a change cannot slip in between two rows.
    const std::string reSignedFingerprint = SignatureSnapshot::fingerprint(s.app);
    const std::string record = readFile(s.recordFile);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            signer()->restoreSignature(row.app, s.identifier, row.original, std::nullopt);
            ADD_FAILURE() << "restored from nothing";
        } catch (const SigningError& e) {
            EXPECT_EQ(e.errorCase(), SigningError::Case::applicationUnavailable) << e.what();
            EXPECT_FALSE(e.payload().empty()) << "the path that led nowhere is named";
        }
        EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), reSignedFingerprint);
        EXPECT_TRUE(journal().empty());
        EXPECT_TRUE(temporaryFolders(applications).empty());
        EXPECT_EQ(readFile(s.recordFile), record);
        EXPECT_TRUE(SignatureSnapshot::entryExists(s.keptOriginal));
    }
}

TEST_F(RestoreTest, ACopyThatIsNotExactlyTheSourceIsRolledBack) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    const std::string reSignedFingerprint = SignatureSnapshot::fingerprint(s.app);

    Signer::Services services;
    // The copy itself succeeds and then one resource is altered, so no call reports an error. The
    // difference can be found by comparing the candidate with its source before the exchange.
    services.copyApplication = [](const std::string& source, const std::string& destination) {
        SignatureSnapshot::copyContents(source, destination, true);
        writeFile(destination + "/Contents/Resources/notes.txt", "changed while it was copied");
    };
    try {
        signer(std::move(services))->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt);
        FAIL() << "a copy that differs from its source was installed";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.errorCase(), SigningError::Case::snapshotInvalid) << e.what();
    }
    EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), reSignedFingerprint);
    EXPECT_TRUE(journal().empty()) << "the failed restore was not rolled back";
    EXPECT_TRUE(temporaryFolders(applications).empty());
    EXPECT_TRUE(SignatureSnapshot::entryExists(s.keptOriginal)) << "the backup was removed by a failed restore";
}

TEST_F(RestoreTest, ABusySigningLockRefusesAtOnce) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    const std::string before = SignatureSnapshot::fingerprint(s.app);
    struct Case {
        std::string lock;
        OperationBlockage::Reason reason;
    };
    // The two locks lie in different places, one beside the backup folder and one inside it, and
    // each has its own reason. Holding one at a time shows that the restore asks for both.
    for (const Case& c : {Case{dir / "Support/operation.lock", OperationBlockage::Reason::globalLockBusy},
                          Case{backups + "/signature-operation.lock", OperationBlockage::Reason::signatureLockBusy}}) {
        SCOPED_TRACE(c.lock);
        // Held by another process: flock is per open file, so a child holds it.
        int ready[2];
        // The pipe tells the parent when the child has tried the lock. Without that wait the
        // restore could start first and find the lock free.
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            OperationLock lock(c.lock, [] {});
            // The outcome is sent either way, so the parent does not wait forever for a holder
            // that failed. The child then sleeps with the lock in hand until it is killed below,
            // which releases it.
            const char ok = lock.tryAcquire() ? 'y' : 'n';
            (void)::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        char ok = 0;
        ASSERT_EQ(::read(ready[0], &ok, 1), 1);
        ASSERT_EQ(ok, 'y');
        try {
            signer()->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt);
            ADD_FAILURE() << "the restore ran beside a held lock";
        } catch (const OperationBlockage& e) {
            EXPECT_EQ(e.reason(), c.reason);
        }
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        EXPECT_TRUE(journal().empty());
        EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), before);
    }
}

TEST_F(RestoreTest, EarlierRecordsOfTheApplicationAreSettledFirst) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    auto service = signer();
    EXPECT_EQ(service->finishPriorSignatureOperation(s.app, Signer::Kind::restore), std::nullopt)
        << "nothing in the journal";

    // A record whose codesign process may still run is kept as it is until
    // the process is gone, then settled.
    const pid_t busy = ::fork();
    if (busy == 0) {
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    SignatureOperationRecord record;
    record.id = uuid_text::random();
    record.kind = SignatureOperationRecord::Kind::sign;
    record.createdAt = plist::now();
    record.applicationPath = s.app;
    record.applicationIdentity = DataPathIdentity::capture(s.app);
    record.applicationParentIdentity = DataPathIdentity::capture(applications);
    record.version = SignatureAppVersion::read(s.app);
    record.originalFingerprint = SignatureSnapshot::fingerprint(s.app);
    // No folder is made at this path, so rolling the record back meets no temporary material. That
    // is also a state a run can leave when it dies early.
    record.directoryPath = applications + "/.Moorwick-signature-" + uuid_text::random();
    // At this phase nothing has been exchanged, so settling the record means rolling it back and
    // leaving the application as it is.
    record.phase = Phase::preparing;
    ShellCommandProcessReference process;
    process.processIdentifier = busy;
    record.unconfirmedCommand = process;
    service->operations.write(record);
    const std::string file = service->operations.recordPath(record.id);
    // The raw bytes are kept, so the check after the refusal notices any rewrite of the record
    // while the process may still run.
    const std::string stored = readFile(file);

    try {
        service->finishPriorSignatureOperation(s.app, Signer::Kind::restore);
        ADD_FAILURE() << "a record whose codesign may still run was settled";
    } catch (const ShellCommandUnconfirmedTermination& e) {
        EXPECT_EQ(e.process().processIdentifier, busy);
    }
    EXPECT_EQ(readFile(file), stored) << "the record was touched while its process may run";

    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
    // The child was also waited for after the kill. A child that has not been collected keeps its
    // process number, and a look for that number could still find it.
    EXPECT_EQ(service->finishPriorSignatureOperation(s.app, Signer::Kind::restore), std::nullopt)
        << "a rolled-back re-signing is no result of a restore";
    EXPECT_TRUE(journal().empty()) << "the uncommitted record was not rolled back";

    // An abandoned record whose roll-back fails does not hold up the application.
    SignatureOperationRecord abandoned = record;
    abandoned.id = uuid_text::random();
    // Without a process to wait for, the parent identity set below is the one thing in the way of
    // the roll-back.
    abandoned.unconfirmedCommand.reset();
    abandoned.phase = Phase::abandoned;
    abandoned.applicationParentIdentity = DataPathIdentity::capture(dir.path());  // no longer its folder
    service->operations.write(abandoned);
    EXPECT_EQ(service->finishPriorSignatureOperation(s.app, Signer::Kind::restore), std::nullopt);

    // The restore itself still goes ahead.
    EXPECT_TRUE(service->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt).committed);
    // The fingerprint is checked directly instead of through expectRestored, which asks for an
    // empty journal, while the abandoned record may still be in there.
    EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), s.officialFingerprint);
}

TEST_F(RestoreTest, AMatchingBackupIsCompleteVerifiedAndBelongsToTheApplication) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    auto service = signer();
    // Each case below changes a copy of this record, so it has to match by itself first; the
    // lookup after the set-up confirms that. A later miss then comes from the one change of its
    // row.
    SignatureBackup base = *service->history.read(s.identifier);
    ASSERT_TRUE(base.restorableFingerprints && !base.restorableFingerprints->empty());
    const std::string restorable = base.restorableFingerprints->front();
    const DataPathIdentity installed = DataPathIdentity::capture(s.app);
    base.applicationIdentity = installed;  // the record names this installation
    service->history.write(base, s.recordFile);
    const auto fact = service->facts.currentFact(s.app, true);
    ASSERT_TRUE(fact);

    const auto found = service->matchingBackup(s.app, restorable, std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->url, s.recordFile);
    EXPECT_EQ(found->record.bundleIdentifier, s.identifier);

    const std::string portal = dir / "Portal.app";
    makeLink(portal, s.app);
    SignatureFact binding = *fact;
    binding.applicationIdentity = installed;
    binding.legacyBackupRecordPath = s.recordFile;
    // The same fact bound to another record's path. Together with the binding above it shows that
    // naming an application is not enough: the fact has to name this very record.
    SignatureFact unbound = binding;
    unbound.legacyBackupRecordPath = dir / "Support/signature-backups/com.example.other.plist";
    // The identity of an existing folder that is not the application, so the record validly names
    // something else.
    const DataPathIdentity elsewhere = DataPathIdentity::capture(applications);

    struct Case {
        const char* name;
        std::function<void(SignatureBackup&)> change;
        std::string fingerprint;
        std::optional<SignatureFact> fact;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"another fingerprint", [](SignatureBackup&) {}, std::string(64, 'f'), std::nullopt, false},
        {"schema 1", [](SignatureBackup& b) { b.schemaVersion = 1; }, restorable, std::nullopt, false},
        {"no schema", [](SignatureBackup& b) { b.schemaVersion.reset(); }, restorable, std::nullopt, false},
        {"no restorable fingerprints", [](SignatureBackup& b) { b.restorableFingerprints.reset(); }, restorable,
         std::nullopt, false},
        {"another version", [&](SignatureBackup& b) { b.version = SignatureAppVersion{s.identifier, "999", "9.9"}; },
         restorable, std::nullopt, false},
        {"another installation", [&](SignatureBackup& b) { b.applicationIdentity = elsewhere; }, restorable,
         std::nullopt, false},
        {"another installation, the fact binds the record",
         [&](SignatureBackup& b) { b.applicationIdentity = elsewhere; }, restorable, binding, true},
        {"another installation, the fact binds another record",
         [&](SignatureBackup& b) { b.applicationIdentity = elsewhere; }, restorable, unbound, false},
        {"an older record naming a portal",
         [&](SignatureBackup& b) {
             // Without a recorded identity the match falls back on the original path. The link
             // there leads to the installed application, so the record matches although the two
             // paths differ.
             b.applicationIdentity.reset();
             b.originalPath = portal;
         },
         restorable, std::nullopt, true},
        {"an older record naming a missing bundle",
         [&](SignatureBackup& b) {
             b.applicationIdentity.reset();
             // Nothing exists at this path, so it cannot be traced to the installed application,
             // and the record does not match.
             b.originalPath = dir / "Elsewhere.app";
         },
         restorable, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignatureBackup changed = base;
        c.change(changed);
        // The lookup reads the records from disk, so the changed copy has to be stored before it
        // can have an effect.
        service->history.write(changed, s.recordFile);
        EXPECT_EQ(service->matchingBackup(s.app, c.fingerprint, c.fact).has_value(), c.matches);
    }
    // Brings back the matching record, so the exception expected below comes from the altered
    // original. With the last row's record the lookup would simply find nothing.
    service->history.write(base, s.recordFile);

    // A kept original that no longer proves itself is an error, not a miss.
    writeFile(s.keptOriginal + "/Contents/Resources/notes.txt", "tampered");
    EXPECT_THROW(service->matchingBackup(s.app, restorable, std::nullopt), Error);
}

TEST_F(RestoreTest, ABackupRemovalBegunForTheInstalledOfficialBuildIsOnlyFinished) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    // The official build came back another way (installed again), and the
    // removal of its backup began but could not delete the record file.
    ASSERT_EQ(shell("rm -rf '" + s.app + "' && cp -a '" + s.keptOriginal + "' '" + s.app + "'"), 0);
    ASSERT_EQ(SignatureSnapshot::fingerprint(s.app), s.officialFingerprint);
    Signer::Services failing;
    // Deleting the record file fails with an input/output error. The same set of hooks is used for
    // two services, the one that begins the removal and the one that retries it.
    failing.deleteBackupRecordFile = [](const std::string& file) { throw posixError(EIO, file); };
    {
        auto service = signer(failing);
        EXPECT_ANY_THROW(service->finishBackupCleanup(*service->history.read(s.identifier), s.recordFile, s.app,
                                                      s.officialFingerprint, std::nullopt));
        // Read back after the failure. The cleanup entry was stored before the deletion was tried,
        // and it names the fingerprint of the official build, so a later run can tell that the
        // removal belongs to the installed application.
        const auto backup = service->history.read(s.identifier);
        ASSERT_TRUE(backup && backup->cleanup) << "the removal was not journaled in the backup record";
        ASSERT_EQ(backup->cleanup->applicationFingerprint, s.officialFingerprint);
    }

    // Still failing: the official build is installed, so the restore reports
    // success with the unfinished removal as a warning.
    const SignatureOperationResult pending =
        signer(failing)->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt);
    EXPECT_TRUE(pending.committed);
    // The official bytes were already installed, so there is no exchange and no operation to name,
    // although the result counts as committed.
    EXPECT_FALSE(pending.operationID) << "nothing was exchanged";
    ASSERT_TRUE(pending.cleanupWarning);
    EXPECT_FALSE(pending.cleanupWarning->empty());
    EXPECT_TRUE(SignatureSnapshot::entryExists(s.recordFile));

    // A service without the failing hook finds the cleanup entry in the record and completes it.
    // Again there is no operation ID, as the application itself is not touched.
    const SignatureOperationResult finished =
        signer()->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt);
    EXPECT_TRUE(finished.committed);
    EXPECT_FALSE(finished.operationID);
    EXPECT_FALSE(finished.cleanupWarning && !finished.cleanupWarning->empty()) << *finished.cleanupWarning;
    EXPECT_EQ(finished.applicationPath, s.app);
    EXPECT_FALSE(SignatureSnapshot::entryExists(s.recordFile));
    EXPECT_FALSE(SignatureSnapshot::entryExists(s.keptOriginal));
    EXPECT_TRUE(journal().empty()) << "finishing a removal journals no operation";
    EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), s.officialFingerprint);
}

TEST_F(RestoreTest, AFailureReportedAfterTheExchangeIsNeverRolledBack) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    Signer::Services services;
    // The bundles change places and then the call reports an error. The service has to look at
    // what is on disk, because rolling back on the strength of the error would undo a completed
    // exchange.
    services.exchangeApplications = [](const std::string& application, const std::string& candidate) {
        SignatureSnapshot::exchange(application, candidate);
        throw posixError(EIO, application);
    };
    const SignatureOperationResult result =
        signer(std::move(services))->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt);
    EXPECT_TRUE(result.committed) << "an installed official bundle was reported as a failure";
    EXPECT_TRUE(result.operationID);
    EXPECT_FALSE(result.cleanupWarning && !result.cleanupWarning->empty())
        << "the work after the exchange completed, so nothing is left to warn of: " << *result.cleanupWarning;
    expectRestored(s);
}

TEST_F(RestoreTest, AReSigningThatHasNotKeptItsOriginalYetHoldsTheRestoreBack) {
    makeDirectories(applications);
    const std::string app = applications + "/Sample.app";
    const std::string identifier = "com.example.sample";
    makeOfficialSample(app, identifier, "MWTEST0001");
    const std::string official = SignatureSnapshot::fingerprint(app);

    ASSERT_TRUE(reSigningKilledAfterItsExchange(app, identifier));
    ASSERT_EQ(journal().size(), 1u);
    // The record has to carry the plan for keeping the original, since that is what the next start
    // works from to finish the retention.
    ASSERT_TRUE(SignatureOperationStore(backups).inventory().records.at(0).originalBackup);
    const std::string reSigned = SignatureSnapshot::fingerprint(app);
    // If the two fingerprints were equal, the checks below could not tell a restore that went
    // ahead from one that was held back.
    ASSERT_NE(reSigned, official);

    // While the original cannot be kept, nothing may replace the application.
    Signer::Services failing;
    // Flushing a folder fails each time, so the original cannot be kept durably. Replacing the
    // application now could lose the official bytes that the re-signing has not stored yet.
    failing.synchronizeDirectory = [](const std::string& folder) { throw posixError(EIO, folder); };
    try {
        signer(std::move(failing))->restoreSignature(app, identifier, std::nullopt, std::nullopt);
        FAIL() << "the restore went ahead of an unfinished retention";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.errorCase(), SigningError::Case::restoreFailed) << e.what();
    }
    EXPECT_EQ(SignatureSnapshot::fingerprint(app), reSigned);
    ASSERT_EQ(journal().size(), 1u) << "only the re-signing's record is journaled";
    EXPECT_EQ(SignatureOperationStore(backups).inventory().records.at(0).kind, SignatureOperationRecord::Kind::sign);

    // Once the retention completes, the restore goes ahead.
    const SignatureOperationResult restored =
        signer()->restoreSignature(app, identifier, std::nullopt, std::nullopt);
    // The new service has no failing hook, so it first completes the retention left in the journal
    // and then restores from the original kept that way.
    EXPECT_TRUE(restored.committed);
    EXPECT_EQ(SignatureSnapshot::fingerprint(app), official);
    EXPECT_EQ(teamOf(app), "MWTEST0001");
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(signer()->history.read(identifier)) << "the backup outlived the restore";
}

// The re-signing's record is what tells whether its original is kept yet:
// a record that is there but cannot be read holds the restore back with the
// reason, as an unfinished retention does; only a record that is gone is done.
TEST_F(RestoreTest, AReSigningRecordThatCannotBeReadHoldsTheRestoreBackWithTheReason) {
    makeDirectories(applications);
    const struct {
        const char* name;
        // Gets the path of the journal file and makes it unreadable in place. Something still
        // exists at that path afterwards, which is what separates these cases from a record that
        // is gone.
        std::function<void(const std::string& file)> damage;
    } cases[] = {
        {"damaged bytes", [](const std::string& file) { writeFile(file, "not a journal record"); }},
        {"a folder in its place",
         [](const std::string& file) {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             makeDirectories(file);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app = applications + "/Damaged" + std::to_string(++n) + ".app";
        const std::string identifier = "com.example.damaged" + std::to_string(n);
        makeOfficialSample(app, identifier, "MWTEST0001");
        ASSERT_TRUE(reSigningKilledAfterItsExchange(app, identifier));
        ASSERT_EQ(journal().size(), 1u);
        // The journal holds one entry at this point, so the first one is the record of the killed
        // re-signing.
        const std::string file = journal().front();
        const std::string reSigned = SignatureSnapshot::fingerprint(app);

        // Settling the re-signing fails to keep the original, and its record
        // is damaged as that failure is written down.
        Signer::Services failing;
        failing.synchronizeDirectory = [](const std::string& folder) { throw posixError(EIO, folder); };
        bool damaged = false;
        failing.checkpoint = [&](const SignatureOperationRecord& record) {
            if (record.kind != SignatureOperationRecord::Kind::sign) return;
            // Damages the file once. In the folder case a second pass would try to unlink a
            // directory, which fails.
            if (!damaged) c.damage(file);
            damaged = true;
            // The checkpoint comes before the write, so throwing here keeps the service from
            // putting a readable record over the damage.
            throw posixError(EIO, file);
        };
        try {
            signer(std::move(failing))->restoreSignature(app, identifier, std::nullopt, std::nullopt);
            ADD_FAILURE() << "the restore went ahead of a record it could not read";
        } catch (const SigningError& e) {
            EXPECT_EQ(e.errorCase(), SigningError::Case::unreadableOperationRecord) << e.what();
            EXPECT_EQ(e.payload(), file);
            EXPECT_NE(e.underlying(), nullptr) << "the reason the record could not be read is lost";
        }
        // Confirms that the hook was reached; otherwise the refusal could have another cause than
        // the damaged record.
        EXPECT_TRUE(damaged) << "the re-signing was not settled first";
        EXPECT_EQ(SignatureSnapshot::fingerprint(app), reSigned) << "the application was replaced";
        EXPECT_EQ(journal(), std::vector<std::string>{file}) << "the journal was changed";
        std::error_code ignored;
        // Works for a file as well as for a folder. The entry has to go, because the next case
        // expects exactly one entry in the journal.
        std::filesystem::remove_all(file, ignored);
    }
}

TEST_F(RestoreTest, AnApplicationChangedAfterTheSourceWasChosenIsLeftAlone) {
    makeDirectories(applications);
    struct Case {
        const char* name;
        std::function<void(const std::string& app)> change;
    };
    const std::vector<Case> cases = {
        {"content", [](const std::string& app) { writeFile(app + "/Contents/Resources/added.txt", "new"); }},
        {"version",
         [](const std::string& app) {
             // The property list is parsed and written again with a new version, so it stays
             // readable and the version is a real difference rather than a broken file.
             auto info = plist::Value::parse(readFile(app + "/Contents/Info.plist"));
             info.set("CFBundleShortVersionString", "2.0");
             writeFile(app + "/Contents/Info.plist", info.serialize(plist::Format::xml));
         }},
        {"another object", [](const std::string& app) {
             // Copies the bundle, removes the first one and gives the copy its name. Content and
             // path are as before, so the identity is the one thing that tells the two apart.
             ASSERT_EQ(shell("cp -a '" + app + "' '" + app + ".new' && rm -rf '" + app + "' && mv '" + app + ".new' '" +
                             app + "'"),
                       0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string identifier = "com.example.changed" + std::to_string(n);
        const ReSigned s = reSignedSample(applications + "/Changed" + std::to_string(n) + ".app", identifier);
        // The last check before the journal is written is the moment the change lands.
        Signer::Services services;
        // Returning without an error lets the application pass as stopped, so the restore goes on
        // and has to notice the change by itself.
        services.requireStopped = [&](const std::string& bundle, const std::optional<std::string>&) { c.change(bundle); };
        // The lambda runs at once and returns the fingerprint left after the attempt. ADD_FAILURE
        // is used because FAIL would have to return without a value.
        const std::string changed = [&] {
            try {
                signer(std::move(services))->restoreSignature(s.app, identifier, std::nullopt, std::nullopt);
                ADD_FAILURE() << "a changed application was replaced";
            } catch (const SigningError& e) {
                EXPECT_EQ(e.errorCase(), SigningError::Case::applicationChanged) << e.what();
            }
            return SignatureSnapshot::fingerprint(s.app);
        }();
        EXPECT_NE(changed, s.officialFingerprint);
        EXPECT_TRUE(journal().empty()) << "a record was written for a changed application";
        EXPECT_TRUE(temporaryFolders(applications).empty());
        EXPECT_TRUE(SignatureSnapshot::entryExists(s.keptOriginal));
    }
}

TEST_F(RestoreTest, AnOfficialOriginalOfTheSameTeamChosenByTheUserIsRestored) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    const std::string chosen = dir / "Downloads/Sample.app";
    makeDirectories(dir / "Downloads");
    // A copy of the kept original is an official build of the right team, but it lies at a path of
    // its own and no backup record names it.
    ASSERT_EQ(shell("cp -a '" + s.keptOriginal + "' '" + chosen + "'"), 0);
    const std::string chosenFingerprint = SignatureSnapshot::fingerprint(chosen);

    const SignatureOperationResult result =
        signer()->restoreSignature(s.app, s.identifier, chosen, std::nullopt);
    EXPECT_TRUE(result.committed);
    EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), s.officialFingerprint);
    EXPECT_EQ(teamOf(s.app), "MWTEST0001");
    // The chosen bundle is the user's own, so the restore has to copy from it and leave it in
    // place, unlike a kept original, which goes after a normal restore.
    EXPECT_EQ(SignatureSnapshot::fingerprint(chosen), chosenFingerprint) << "the chosen original was changed";
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(temporaryFolders(applications).empty());
}

TEST_F(RestoreTest, ARestoreKilledRightAfterItsExchangeIsCommittedByTheUpkeepOfTheNextStart) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    ASSERT_TRUE(killedDuring([&](Signer::Services& services) {
        services.exchangeApplications = [](const std::string& application, const std::string& candidate) {
            SignatureSnapshot::exchange(application, candidate);
            ::kill(::getpid(), SIGKILL);
        };
        signer(std::move(services))->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt);
    }));
    ASSERT_EQ(journal().size(), 1u);
    // The official bytes are in place before anything is settled. What remains is bookkeeping: the
    // journal record, the temporary folder, the backup and the fact.
    EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), s.officialFingerprint) << "the exchange had happened";

    // No restore is asked for here; the maintenance alone has to find the record and finish it. A
    // warning from it counts as a failure below.
    const std::vector<std::string> warnings = signer()->performAutomaticMaintenance(15);
    for (const auto& warning : warnings) ADD_FAILURE() << warning;
    expectRestored(s);
}

TEST_F(RestoreTest, AnUnreadableJournalEntryOfTheApplicationRefusesTheRestore) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    const std::string reSigned = SignatureSnapshot::fingerprint(s.app);
    // A journal record of this application that lost its other fields.
    plist::Dictionary damaged;
    // The path is enough to tell which application the entry concerns, while the fields needed to
    // settle it are absent.
    damaged["applicationPath"] = s.app;
    const std::string file = SignatureOperationStore(backups).directoryPath + "/" + uuid_text::random() + ".plist";
    writeFile(file, plist::Value(damaged).serialize(plist::Format::xml));
    try {
        signer()->restoreSignature(s.app, s.identifier, std::nullopt, std::nullopt);
        FAIL() << "the restore ignored an unreadable record of its application";
    } catch (const OperationBlockage& e) {
        // The refusal is a blockage like that of a busy lock, not a signing error: the restore did
        // not begin, and the entry stays where it is.
        EXPECT_EQ(e.reason(), OperationBlockage::Reason::signatureRecordUnreadable);
    }
    EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), reSigned);
    EXPECT_TRUE(SignatureSnapshot::entryExists(file)) << "the unreadable record was removed";
    EXPECT_EQ(journal().size(), 1u);
    EXPECT_TRUE(temporaryFolders(applications).empty());
    EXPECT_TRUE(SignatureSnapshot::entryExists(s.keptOriginal));
}

TEST_F(RestoreTest, AHistoricalOriginalChosenByItsMaterialIdentifierIsRestored) {
    makeDirectories(applications);
    const ReSigned s = reSignedSample(applications + "/Sample.app", "com.example.sample");
    const std::string material = signer()->history.materialID(s.recordFile);
    // Searching at position 0 tests that the identifier starts with this prefix, the form that is
    // passed on to the restore below.
    ASSERT_EQ(material.rfind("history:", 0), 0u);

    // The original is named by the fourth argument while the third, the path of a chosen bundle,
    // stays empty. The restore has to find the material from the identifier alone.
    const SignatureOperationResult result = signer()->restoreSignature(s.app, s.identifier, std::nullopt, material);
    EXPECT_TRUE(result.committed);
    EXPECT_TRUE(result.operationID);
    EXPECT_EQ(SignatureSnapshot::fingerprint(s.app), s.officialFingerprint);
    EXPECT_EQ(teamOf(s.app), "MWTEST0001");
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(temporaryFolders(applications).empty());
}
