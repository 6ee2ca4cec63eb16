// The read-only inspection child, run as the built program: its command line
// and exit statuses, each request evaluated in the child on real folders,
// links and volumes, how the parent turns the child's failures into its
// errors, and the two conveniences that need no child at all.
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/portable/Base64.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/WorldDisks.hpp"
#include "volumes/library-image/AppLibraryImageFileAccess.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace moorwick;
using namespace moorwick::test;
using Request = AppLibraryImageFileAccess::Request;
using Reply = AppLibraryImageFileAccess::Reply;

namespace {

// Puts the role switch ahead of the given arguments, so in the child it is the second entry after
// the program's own name, where runIfRequested looks for it. An empty list still starts the child,
// with the switch alone. Unlike ask, this hands back the raw exit status and output.
ShellCommandResult runChild(const std::vector<std::string>& arguments) {
    ProcessCommandRunner runner;
    std::vector<std::string> all{AppLibraryImageFileAccess::roleSwitch};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runner.run(MOORWICK_PROGRAM, all, 30);
}

// Goes through the parent's own query, so a child that fails arrives here as a thrown Error rather
// than as an exit status. The runner is built with the reply limit the parent works with.
Reply ask(const Request& request) {
    ProcessCommandRunner runner(AppLibraryImageFileAccess::maximumReplyBytes);
    return AppLibraryImageFileAccess::query(request, runner, std::string(MOORWICK_PROGRAM));
}

// Gives 0 when the step throws nothing, the code of a Cocoa error, and -1 for an Error of another
// domain. An exception that is no Error passes through and fails the test.
int cocoaCodeOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const Error& e) {
        return e.domain() == error_domain::cocoa ? e.code() : -1;
    }
    return 0;
}

// Reads the whole log anew at each call. A log that does not exist yet reads as empty text, so a
// count taken before the first entry is 0.
std::string logText() {
    std::ifstream in(user_paths::applicationSupport() + "/Moorwick_Log.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(LibraryImageInspection, TheChildTakesExactlyOneBase64RequestOfAtMost32KiB) {
    const std::string failureEntry = "应用库映像只读检查失败";
    // A request padded with a long path to exactly the limit is read.
    std::string request = Request::occupied("/").json().dump();
    // The short request already holds the slash, and an x takes one byte in JSON, so the padding
    // fills exactly what is left: a short request of 23 bytes would get 32745 of them.
    const std::string exact = Request::occupied("/" + std::string(32768 - request.size(), 'x')).json().dump();
    // Asserted because two cases rest on this size. The one that is a byte over adds a space,
    // which JSON allows after a value, so its length is the sole reason to refuse it.
    ASSERT_EQ(exact.size(), 32768u);
    // Status 2 is for arguments refused before any request is evaluated, and leaves no log entry.
    // Status 1 is for a request that decoded but could not be accepted, and leaves one. Status 0
    // comes with a reply on standard output.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        bool logged;
    } cases[] = {
        {"no request", {}, 2, false},
        {"one argument too many", {base64::encoded(request), "more"}, 2, false},
        {"not base64", {"%%%"}, 2, false},
        {"base64 with a line break", {base64::encoded(request).insert(8, "\n")}, 2, false},
        {"a request of one byte over", {base64::encoded(exact + " ")}, 2, false},
        {"a request of exactly the limit", {base64::encoded(exact)}, 0, false},
        {"an outer object of two members", {base64::encoded(R"({"occupied":{"_0":"/"},"share":{"_0":"x"}})")}, 1, true},
        {"a share that does not parse", {base64::encoded(Request::share("smb://nas/a b").json().dump())}, 1, true},
    };
    for (const auto& c : cases) {
        // Taken before the child starts, because the log keeps the entries of earlier cases and
        // runs; the difference alone belongs to this case.
        const size_t before = count(logText(), failureEntry);
        const auto result = runChild(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.stderrText();
        EXPECT_EQ(count(logText(), failureEntry) - before, c.logged ? 1u : 0u) << c.name;
        if (c.status == 0) EXPECT_EQ(result.stdoutText(), R"({"value":false})") << c.name;
    }
    // Only the second entry names the role.
    EXPECT_FALSE(AppLibraryImageFileAccess::runIfRequested({"Moorwick", "--other", AppLibraryImageFileAccess::roleSwitch}));
    // A command line without a second entry must be declined too, not read past its end.
    EXPECT_FALSE(AppLibraryImageFileAccess::runIfRequested({"Moorwick"}));
}

TEST(LibraryImageInspection, EachRequestIsAnsweredFromTheRealFileSystem) {
    TempDir dir;
    const std::string folder = dir / "Images";
    ASSERT_EQ(shell("mkdir -p '" + folder + "/Apps.sparsebundle' && echo x > '" + dir / "file" + "' && ln -s '" +
                    folder + "' '" + dir / "link" + "' && ln -s '" + dir / "missing" + "' '" + dir / "dangling" + "'"),
              0);
    // A check that followed the link would find nothing at its target and call the name free.
    EXPECT_EQ(ask(Request::occupied(dir / "dangling")).value, true) << "a dangling link counts";
    EXPECT_EQ(ask(Request::occupied(dir / "missing")).value, false);

    const auto file = ask(Request::linkTarget(dir / "file"));
    EXPECT_EQ(file.value, true);
    // The expected UUID is read in this process, so the child's reply is held against an
    // independent reading of the same volume.
    EXPECT_EQ(file.uuid, volume_facts::volumeUUID(dir.path()));
    EXPECT_EQ(cocoaCodeOf([&] { ask(Request::linkTarget(dir / "link")); }), cocoa_code::fileReadUnknown)
        << "a link is not its target; the child's failure reaches the parent as one error";

    auto record = LibraryImageRecord::forImage(folder + "/Apps.sparsebundle");
    EXPECT_EQ(ask(Request::source(record)).value, true);
    EXPECT_EQ(cocoaCodeOf([&] { ask(Request::source(LibraryImageRecord::forImage(dir / "link/Apps.sparsebundle"))); }),
              cocoa_code::fileReadUnknown)
        << "an image reached through a link is refused";
    // A volume without a UUID offers nothing to compare, so these two checks are left out there.
    if (auto uuid = volume_facts::volumeUUID(dir.path())) {
        std::string otherCase = *uuid;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char& c : otherCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        record.backingVolumeUUID = otherCase;
        // The reply is compared with the spelling the system gave, not with the lowered one in the
        // record.
        EXPECT_EQ(ask(Request::source(record)).uuid, uuid) << "the backing volume compared in any letter case";
        record.backingVolumeUUID = "00000000-0000-0000-0000-000000000000";
        EXPECT_EQ(cocoaCodeOf([&] { ask(Request::source(record)); }), cocoa_code::fileReadUnknown);
    }

    EXPECT_EQ(ask(Request::creationDirectory(folder)).value, false) << "the internal disk";
    // This request answers for a mount point itself. A folder below one gives an empty reply, not
    // an error.
    EXPECT_EQ(ask(Request::mountedUUID(folder)).uuid, std::nullopt) << "a folder inside a volume";
    EXPECT_EQ(ask(Request::share("smb://nas/Share")), Reply{}) << "a share that is not mounted";
    // Members without a value are left out of the JSON instead of being written as null.
    EXPECT_EQ(ask(Request::share("smb://nas/Share")).json().dump(), "{}");

    // The checks above need no disk and have already run, so a world without disks shortens the
    // test instead of skipping it.
    if (worldCanAttachDisks()) {
        const std::string drive = attachWorldDisk("Inspected");
        ASSERT_EQ(shell("mkdir '" + drive + "/Images'"), 0);
        EXPECT_EQ(ask(Request::creationDirectory(drive + "/Images")).value, true);
        // The top of an external drive is accepted just like a folder on it.
        EXPECT_EQ(ask(Request::creationDirectory(drive)).value, true);
        EXPECT_EQ(ask(Request::mountedUUID(drive)).uuid, volume_facts::volumeUUID(drive));
        EXPECT_EQ(ask(Request::mountedUUID(drive + "/Images")).uuid, std::nullopt);
    }
}

TEST(LibraryImageInspection, TheParentsErrorsAndTheRepliesItAccepts) {
    EXPECT_EQ(cocoaCodeOf([] {
                  ProcessCommandRunner runner;
                  AppLibraryImageFileAccess::query(Request::occupied("/"), runner, std::nullopt);
              }),
              cocoa_code::executableNotLoadable);
    // A reply in another order, with members the parent does not know.
    const auto reply = Reply::fromJSON(nlohmann::json::parse(R"({"value":true,"extra":1,"uuid":"U"})"));
    EXPECT_EQ(reply.value, true);
    EXPECT_EQ(reply.uuid, "U");
    // A member of the wrong type must surface as the parent's own error. An exception of the JSON
    // library would get past cocoaCodeOf.
    EXPECT_EQ(cocoaCodeOf([] { Reply::fromJSON(nlohmann::json::parse(R"({"value":"yes"})")); }),
              cocoa_code::fileReadCorruptFile);
    // Requests travel both ways unchanged.
    LibraryImageRecord r = LibraryImageRecord::forImage("/Volumes/D/Apps.sparsebundle");
    r.backingVolumeUUID = "B";
    for (const auto& request : {Request::capture(r), Request::resolve(r), Request::source(r), Request::share("smb://a/b"),
                                Request::linkTarget("/x"), Request::creationDirectory("/y"), Request::mountedUUID("/z")})
        EXPECT_EQ(Request::fromJSON(nlohmann::json::parse(request.json().dump())), request);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // It pins the encoded form: the kind outside, its argument under "_0", and imagePath first in
    // the record.
    EXPECT_EQ(Request::source(r).json().dump().rfind(R"({"source":{"_0":{"imagePath":)", 0), 0u);
}

TEST(LibraryImageInspection, CaptureAndResolveStartNoChildWhenTheRecordNeedsNone) {
    int children = 0;
    // Stands in for the child. It counts the requests and moves a record it is given to
    // /Volumes/New, so a changed path shows that the answer came from here.
    AppLibraryImageFileAccess files([&](const Request& request) {
        ++children;
        Reply reply;
        if (request.record) {
            reply.record = *request.record;
            reply.record->imagePath = "/Volumes/New/Apps.sparsebundle";
        }
        return reply;
    });
    LibraryImageRecord located = LibraryImageRecord::forImage("/Volumes/Old/Apps.sparsebundle");
    located.backingVolumeUUID = "B";
    // The backing volume is already known, so there is nothing to capture and the record comes
    // back as it was.
    EXPECT_EQ(files.captured(located), located);
    LibraryImageRecord share = LibraryImageRecord::forImage("/Volumes/S/Apps.sparsebundle");
    share.networkShareURL = "smb://nas/S";
    EXPECT_EQ(files.resolved(share), share);
    EXPECT_EQ(children, 0);
    // The one call here that needs the child: a record located by its backing volume is looked up
    // again, and the new path is taken from the reply.
    EXPECT_EQ(files.resolved(located).imagePath, "/Volumes/New/Apps.sparsebundle");
    EXPECT_EQ(files.captured(share).imagePath, share.imagePath) << "a share record already has its location";
    EXPECT_EQ(children, 1);
    // A reply without a record cannot answer either request, and both calls must fail rather than
    // hand back the old record.
    AppLibraryImageFileAccess empty([](const Request&) { return Reply{}; });
    EXPECT_EQ(cocoaCodeOf([&] { empty.resolved(located); }), cocoa_code::fileReadCorruptFile);
    // This record has neither a share address nor a backing volume, so capturing it does have to
    // ask.
    EXPECT_EQ(cocoaCodeOf([&] { empty.captured(LibraryImageRecord::forImage("/Volumes/D/A.sparsebundle")); }),
              cocoa_code::fileReadCorruptFile);
}
