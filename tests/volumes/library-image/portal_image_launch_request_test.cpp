// What the preparation reads of a stub, and only trusts when no other user
// could have written it and it names this installed program; the bounded
// command runner; and the check of one managed link.
#include "core/jobs/SystemUptime.hpp"
#include "tests/support/TempDir.hpp"
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Preparation = moorwick::library_image::PortalImageLaunchPreparation;

namespace {

const std::string identifier = "com.example.notes";

// Names the step's result: "untrusted" for a refusal of trust, "domain code" for another Error,
// "ok" for a normal return. Handlers are tried in order, so the one for Untrusted has to stand
// before the general one.
std::string outcome(const std::function<void()>& step) {
    try {
        step();
    } catch (const Preparation::Untrusted&) {
        return "untrusted";
    } catch (const Error& e) {
        return e.domain() + " " + std::to_string(e.code());
    }
    return "ok";
}

// Written in the form outcome() gives, domain, blank, code, so the two can be compared directly.
const std::string corrupt = std::string(error_domain::cocoa) + " " + std::to_string(cocoa_code::fileReadCorruptFile);

class StubRequest : public ::testing::Test {
protected:
    void SetUp() override {
        // An installed program of the user's own Applications folder.
        program = std::string(std::getenv("HOME")) + "/Applications/Launch Test " + std::to_string(::getpid()) + ".app";
        ASSERT_EQ(shell("mkdir -p '" + program + "/Contents/MacOS' && : > '" + helper() + "'"), 0);
        write({});
    }
    // This folder lies in the home folder, outside the TempDir, so nothing else removes it.
    void TearDown() override { shell("rm -rf '" + program + "'"); }
    std::string helper() const { return program + "/Contents/MacOS/Moorwick"; }

    // Starts from a valid stub and lets the changes replace or add keys; a key cannot be removed
    // this way. The default target ends with a line break, which the reader has to trim.
    void write(const plist::Dictionary& changes, const std::string& target = "/Volumes/Apps/Notes.app\n") {
        plist::Dictionary info{{"CFBundleExecutable", "launcher"},
                               {"CFBundleIdentifier", identifier + ".moorwick.stub"},
                               {"MoorwickTargetBundleIdentifier", identifier},
                               {Preparation::helperPathKey, helper()}};
        for (const auto& [key, value] : changes) info[key] = value;
        // Deleting the whole bundle first also clears the modes and links a previous case left
        // behind, so cases do not influence each other.
        shell("rm -rf '" + stub + "' && mkdir -p '" + stub + "/Contents/Resources'");
        writeFile(stub + "/Contents/Info.plist", plist::Value(info).serialize(plist::Format::xml));
        writeFile(stub + "/Contents/Resources/real_app_path.txt", target);
    }
    std::string read() {
        // The assignment happens only when readRequest returns. After a failure, request still
        // holds the value of the last successful read, so a test must check for "ok" before
        // looking at it.
        return outcome([&] { request = Preparation::readRequest(stub, helper()); });
    }

    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialized in the order of
    // their declaration.
    std::string stub = dir / "Notes.app";
    std::string program;
    Preparation::Request request;
};

}  // namespace

TEST_F(StubRequest, AWellFormedStubGivesItsTargetAndRecord) {
    auto record = LibraryImageRecord::forImage("/Volumes/NAS/Apps.sparsebundle");
    const std::string encoded = record.encoded();
    write({{Preparation::imageRecordKey, plist::Data(encoded.begin(), encoded.end())}});
    ASSERT_EQ(read(), "ok");
    EXPECT_EQ(request.identifier, identifier);
    EXPECT_EQ(request.targetPath, "/Volumes/Apps/Notes.app") << "the line break trimmed";
    EXPECT_EQ(request.image, record);

    write({{Preparation::imageRecordKey, "not data"}});
    ASSERT_EQ(read(), "ok");
    EXPECT_FALSE(request.image) << "a record of another type is no record";
    // Unlike the string above, this value has the right type, so it is taken as a record, and a
    // lone brace does not decode. Wrong type means no record; broken content means a corrupt stub.
    write({{Preparation::imageRecordKey, plist::Data{'{'}}});
    EXPECT_EQ(read(), corrupt);
}

TEST_F(StubRequest, AMalformedStubIsRefusedAsCorrupt) {
    // The stub must agree with itself: the expected executable name, and a bundle identifier made
    // of the target's identifier and ".moorwick.stub". The target must be an absolute path already
    // in plain form; a trailing slash or ".." is refused, not tidied up.
    struct Case {
        const char* what;
        plist::Dictionary changes;
        std::string target;
    } cases[] = {
        {"another executable", {{"CFBundleExecutable", "Notes"}}, "/Volumes/Apps/Notes.app"},
        {"no target identifier", {{"MoorwickTargetBundleIdentifier", ""}}, "/Volumes/Apps/Notes.app"},
        {"a bundle identifier of another target", {{"CFBundleIdentifier", "com.example.other.moorwick.stub"}},
         "/Volumes/Apps/Notes.app"},
        {"a relative target", {}, "Apps/Notes.app"},
        {"a trailing slash", {}, "/Volumes/Apps/Notes.app/"},
        {"a .. component", {}, "/Volumes/Apps/../Notes.app"},
        {"a path of 32769 bytes", {}, "/" + std::string(32768, 'a')},
    };
    for (const auto& c : cases) {
        write(c.changes, c.target);
        EXPECT_EQ(read(), corrupt) << c.what;
    }
    // The slash and 32767 letters make exactly 32768 bytes. No file can have a name that long, so
    // this also shows that reading a request does not require the target to exist.
    write({}, "/" + std::string(32767, 'a'));
    EXPECT_EQ(read(), "ok") << "32768 bytes are accepted";
}

TEST_F(StubRequest, AStubOthersCouldChangeOrThatNamesAnotherHelperIsNotTrusted) {
    // Folders count as much as files, because whoever may write to a folder can replace what is in
    // it. A link is refused although it leads to the unchanged file beside it, since its content
    // could come from anywhere.
    struct Case {
        const char* what;
        std::string change;
    } cases[] = {
        {"Info.plist writable by the group", "chmod g+w '" + stub + "/Contents/Info.plist'"},
        {"the bundle writable by everyone", "chmod o+w '" + stub + "'"},
        {"Resources writable by the group", "chmod g+w '" + stub + "/Contents/Resources'"},
        {"the target's file a link", "cd '" + stub + "/Contents/Resources' && mv real_app_path.txt t && ln -s t real_app_path.txt"},
        {"Info.plist a link", "cd '" + stub + "/Contents' && mv Info.plist i && ln -s i Info.plist"},
    };
    for (const auto& c : cases) {
        write({});
        // Asserted, because a change that failed would leave a valid stub and the next check would
        // then say nothing about the rule.
        ASSERT_EQ(shell(c.change), 0) << c.what;
        EXPECT_EQ(read(), "untrusted") << c.what;
    }

    const std::string other = dir / "Elsewhere.app/Contents/MacOS/Moorwick";
    // The other helper really exists as a file, so the refusal is about its not being the running
    // program, not about a missing file.
    ASSERT_EQ(shell("mkdir -p '" + dir / "Elsewhere.app/Contents/MacOS" + "' && : > '" + other + "'"), 0);
    write({{Preparation::helperPathKey, other}});
    EXPECT_EQ(read(), "untrusted") << "a helper that is not this program";
    write({});
    EXPECT_EQ(outcome([&] { Preparation::readRequest(stub, other); }), "untrusted")
        << "this program outside an Applications folder";
    write({});
    auto info = plist::Value::parse(readFile(stub + "/Contents/Info.plist"));
    // write() can only set keys, so the finished Info.plist is read back, stripped of the key and
    // saved again.
    info.erase(Preparation::helperPathKey);
    writeFile(stub + "/Contents/Info.plist", info.serialize(plist::Format::xml));
    EXPECT_EQ(read(), "untrusted") << "no helper named at all";
}

TEST(PortalImageLaunchRunner, EveryCommandIsBoundedByTheRunnersDeadline) {
    // The deadline is a point on the system's uptime clock, not a duration. This one passed a
    // second ago, so the 10 seconds asked for below do not matter.
    auto expired = Preparation::LaunchCommandRunner(systemUptime() - 1);
    TempDir dir;
    const std::string marker = dir / "ran";
    // The shell would create the marker as its only action, so the missing file proves that no
    // process ran, beyond the error being reported.
    EXPECT_EQ(outcome([&] { expired.run("/bin/sh", {"-c", ": > '" + marker + "'"}, 10); }),
              std::string(error_domain::cocoa) + " " + std::to_string(cocoa_code::fileReadUnknown));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "nothing is started after the deadline";

    auto soon = Preparation::LaunchCommandRunner(systemUptime() + 1);
    const double started = systemUptime();
    // One second is left and 30 are asked for; the smaller limit applies, so the sleep of 10
    // seconds is cut short. Running out of time while the command runs comes back as a result with
    // timedOut set, whereas a deadline already past throws.
    const auto result = soon.run("/bin/sleep", {"10"}, 30);
    EXPECT_TRUE(result.timedOut);
    EXPECT_LT(systemUptime() - started, 5) << "the time left, not the time asked for";
    auto fresh = Preparation::LaunchCommandRunner(systemUptime() + 30);
    EXPECT_EQ(fresh.run("/bin/sh", {"-c", "exit 3"}, 5).status, 3) << "a failing status is no error here";
    // The form of run that feeds input to the command is not supported by this runner and fails
    // even with plenty of time left.
    EXPECT_EQ(outcome([&] { fresh.run("/bin/cat", {}, "input", 5); }),
              std::string(error_domain::cocoa) + " " + std::to_string(cocoa_code::featureUnsupported));
}

TEST(PortalImageLaunchLinks, ALinkMustLeadToItsRecordedPlaceOnItsRecordedVolume) {
    TempDir dir;
    // The link's text is relative and must be resolved from the folder the link is in:
    // ../lib/Notes seen from home is lib/Notes.
    ASSERT_EQ(shell("mkdir -p '" + dir / "lib/Notes" + "' '" + dir / "home" + "' && ln -s ../lib/Notes '" +
                    dir / "home/Notes" + "'"),
              0);
    ManagedDataLinkRecord link;
    link.originalPath = dir / "home/Notes";
    link.destinationPath = dir / "lib/Notes";
    link.destinationIdentity.volumeUUID = "5b2c9a1e-0f4d-4c8b-9e1a-3d6f7a8b9c0d";
    std::optional<std::string> asked;
    std::optional<std::string> reported = "5B2C9A1E-0F4D-4C8B-9E1A-3D6F7A8B9C0D";
    // reported is captured by reference, so changing it below alters the next answer without
    // building a new object. The reply's value is true throughout, which leaves the volume's UUID
    // as the only part that varies.
    const AppLibraryImageFileAccess files([&](const AppLibraryImageFileAccess::Request& r) {
        asked = r.text;
        AppLibraryImageFileAccess::Reply reply;
        reply.value = true;
        reply.uuid = reported;
        return reply;
    });
    EXPECT_EQ(outcome([&] { Preparation::verifyLink(link, files); }), "ok") << "relative, and any letter case";
    // The volume is asked for by the recorded destination, not by the link's own path, which may
    // lie on a different volume.
    EXPECT_EQ(asked, dir / "lib/Notes");

    const std::string mismatch = std::string(error_domain::cocoa) + " " + std::to_string(cocoa_code::fileReadUnknown);
    reported = "00000000-0000-4000-8000-000000000001";
    EXPECT_EQ(outcome([&] { Preparation::verifyLink(link, files); }), mismatch) << "another volume";
    reported.reset();
    EXPECT_EQ(outcome([&] { Preparation::verifyLink(link, files); }), mismatch) << "no volume reported";
    reported = "5B2C9A1E-0F4D-4C8B-9E1A-3D6F7A8B9C0D";
    // The volume is right again, so only the path can fail: the link still leads to lib/Notes
    // while the record now says lib/Other.
    link.destinationPath = dir / "lib/Other";
    EXPECT_EQ(outcome([&] { Preparation::verifyLink(link, files); }), mismatch) << "pointing elsewhere";
    // lib is a plain folder, for which reading a link fails with EINVAL. That system error is
    // passed on as it is and stays distinct from the mismatch error.
    link.originalPath = dir / "lib";
    EXPECT_EQ(outcome([&] { Preparation::verifyLink(link, files); }),
              std::string(error_domain::posix) + " " + std::to_string(EINVAL))
        << "no link at all";
}
