// The marker a managed link leaves at its target: where it lies, what proves
// it is this link's, the inferred folder types, and the owner-write bit a
// read-only folder needs for a moment, which neither a failure nor a crash
// may leave behind.
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "data/links/LinkMetadataMarker.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

// Members initialise in declaration order, so root has to stay first: the paths below it are built
// from it, and marker from those paths. The marker is constructed before the constructor body
// makes any folder. Creating data also makes home, its ancestor.
struct MarkerFixture {
    TempDir root;
    std::string home = root / "home";
    std::string data = root / "home/Library/Application Support/Moorwick";
    std::string external = root / "Ext";
    LinkMetadataMarker marker{home, data, [] {}};

    MarkerFixture() {
        fs::create_directories(data);
        fs::create_directories(external);
    }
    // Builds a path and creates nothing there. It lies under Library/Application Support, which is
    // what lets a test expect applicationSupport when the type is inferred from the path.
    std::string local(const std::string& name = "App") const { return home + "/Library/Application Support/" + name; }
};

// Masks off the file type, so the result compares directly with values such as 0555. A failed
// lstat is reported as a test failure and yields 0, since st starts zeroed.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Stores the given fields as they are, past the marker's own write, so a test can plant a marker
// that write would not produce for this link.
void writeRawMarker(const std::string& path, const DataDirScanner::ManagedLinkMetadata& m) {
    writeFile(path, m.encoded().serialize(plist::Format::binary));
}

// Turns a thrown Error into its text. A body that returns normally gives "no failure", so a
// comparison with an expected text also fails when nothing was thrown. Exceptions of other types
// pass through to the test.
std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& e) {
        return e.description();
    }
    return "no failure";
}

// Runs body in a forked process with the fault set only in that process's environment, so later
// calls in the parent run without it. A child killed by a signal gives the signal's number, a
// normal end gives 0 and an exception gives -3. The child leaves through _exit; if it returned
// from here it would run the rest of the test and destroy its copy of the fixture.
int inChild(const std::function<void()>& body, const char* fault) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault, 1);
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

}  // namespace

TEST(LinkMetadataMarker, LiesInsideAFolderTargetAndBesideEverythingElse) {
    MarkerFixture f;
    fs::create_directories(f.external + "/Data");
    writeFile(f.external + "/a.plist", "x");
    fs::create_directory_symlink(f.external + "/Data", f.external + "/linked");
    // A folder holds the marker inside itself, and a trailing slash changes nothing. For any other
    // target the marker is a hidden neighbour: a.plist gives .a.plist.moorwick-link-metadata.plist
    // in the same folder. A path with nothing at it is treated like a file.
    struct Case {
        std::string target, marker;
    } cases[] = {
        {f.external + "/Data", f.external + "/Data/.moorwick-link-metadata.plist"},
        {f.external + "/Data/", f.external + "/Data/.moorwick-link-metadata.plist"},
        {f.external + "/a.plist", f.external + "/.a.plist.moorwick-link-metadata.plist"},
        {f.external + "/missing", f.external + "/.missing.moorwick-link-metadata.plist"},
        // A link is never followed: its marker is a sidecar, not one inside what it names.
        {f.external + "/linked", f.external + "/.linked.moorwick-link-metadata.plist"},
    };
    for (const auto& c : cases) EXPECT_EQ(LinkMetadataMarker::markerPath(c.target), c.marker) << c.target;
}

TEST(LinkMetadataMarker, OnlyThisLinksOwnMarkerPassesAndOnlyWhenAllowed) {
    MarkerFixture f;
    const std::string target = f.external + "/App";
    fs::create_directories(target);
    // No marker exists yet, so the target passes whichever way the flag is set.
    for (bool allowOwned : {false, true})
        EXPECT_NO_THROW(f.marker.requireMarker(target, f.local(), DataDirType::applicationSupport, allowOwned));

    f.marker.write(f.local(), target, DataDirType::applicationSupport);
    const std::string markerFile = target + "/.moorwick-link-metadata.plist";
    auto written = DataDirScanner::readManagedLinkMetadata(markerFile);
    ASSERT_TRUE(written);
    EXPECT_TRUE(DataDirScanner::markerAccepts(*written, f.local(), target, DataDirType::applicationSupport))
        << "the scanner's reader accepts what the writer wrote";
    EXPECT_NO_THROW(f.marker.requireMarker(target, f.local(), DataDirType::applicationSupport, true));
    // The message ends with the path of the marker file, not of the target folder, and the same
    // text is expected for every refusal below.
    const std::string conflictText =
        "写入 Moorwick 链接标记失败：此目录与已有迁移或保留副本重叠，请先处理原迁移：" + markerFile;
    EXPECT_EQ(failureText([&] { f.marker.requireMarker(target, f.local(), DataDirType::applicationSupport, false); }),
              conflictText);

    // Markers that look alike but are not this link's, each refused with the
    // overlap text and never with a decoding error.
    const auto own = *written;
    // Each of the first five cases copies the valid marker and changes one field, so the refusal
    // can come from that field alone.
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"another program", [&] { auto m = own; m.managedBy = "com.example.Other"; writeRawMarker(markerFile, m); }},
        {"schema 2", [&] { auto m = own; m.schemaVersion = 2; writeRawMarker(markerFile, m); }},
        {"another folder", [&] { auto m = own; m.sourcePath = f.local("Other"); writeRawMarker(markerFile, m); }},
        {"another target", [&] { auto m = own; m.destinationPath = f.external + "/Else"; writeRawMarker(markerFile, m); }},
        {"another type", [&] { auto m = own; m.dataDirType = "Caches"; writeRawMarker(markerFile, m); }},
        {"not a property list", [&] { writeFile(markerFile, "garbage"); }},
        {"a link to a valid marker", [&] {
             // The content behind the link is fully valid, so the refusal rests on the marker
             // being a symbolic link.
             writeRawMarker(f.root / "valid.plist", own);
             fs::remove(markerFile);
             fs::create_symlink(f.root / "valid.plist", markerFile);
         }},
    };
    for (const auto& c : cases) {
        // Clears the marker of the case before, or the one written above on the first pass.
        // Removing a symbolic link takes the link itself and leaves its target.
        fs::remove(markerFile);
        c.make();
        // Ownership is allowed here, so the refusal comes from what the marker says or is, not
        // from the flag.
        EXPECT_EQ(failureText([&] { f.marker.requireMarker(target, f.local(), DataDirType::applicationSupport, true); }),
                  conflictText)
            << c.what;
        // The type is what the marker names: a marker of another type still
        // tells the type of the link it vouches for.
        if (std::string(c.what) != "another type")
            EXPECT_EQ(failureText([&] { f.marker.managedType(f.local(), target, std::nullopt); }), conflictText)
                << c.what;
    }
}

TEST(LinkMetadataMarker, ManagedAndInferredTypes) {
    MarkerFixture f;
    const std::string target = f.external + "/Shared";
    fs::create_directories(target);
    EXPECT_EQ(f.marker.managedType(f.local(), f.root / "no/such/place", std::string("Caches")), DataDirType::caches)
        << "a known indexed type is taken without looking at the disk";
    // An unknown indexed type is no error: with no marker at the target yet, the type comes from
    // where the local path lies.
    EXPECT_EQ(f.marker.managedType(f.local(), target, std::string("no such type")), DataDirType::applicationSupport);
    f.marker.write(f.home + "/Library/Group Containers/group.x", target, DataDirType::groupContainers);
    EXPECT_EQ(f.marker.managedType(f.home + "/Library/Group Containers/group.x", target, std::nullopt),
              DataDirType::groupContainers);

    const std::string& h = f.home;
    // These paths need not exist, as the type follows from the text of the path. An entry below a
    // known library folder takes that folder's type, while Library/Caches itself and places
    // outside home are custom.
    struct Case {
        std::string path;
        DataDirType type;
    } types[] = {
        {h + "/Library/Caches/com.example", DataDirType::caches},
        {h + "/Library/Caches", DataDirType::custom},
        {h + "/Library/Saved Application State/x.savedState", DataDirType::savedState},
        {h + "/Library/Containers/com.example/Data", DataDirType::containers},
        {h + "/.config/tool", DataDirType::dotFolder},
        {"/Volumes/Ext/x", DataDirType::custom},
    };
    for (const auto& c : types) EXPECT_EQ(f.marker.inferType(c.path), c.type) << c.path;
    // The identifier is the path component directly below Library/Containers, however deep the
    // path goes on. The bare Containers folder has none, and neither does a path under Group
    // Containers.
    EXPECT_EQ(f.marker.inferredBundleIdentifier(h + "/Library/Containers/com.example.app/Data/Library"),
              std::optional<std::string>("com.example.app"));
    EXPECT_EQ(f.marker.inferredBundleIdentifier(h + "/Library/Containers"), std::nullopt);
    EXPECT_EQ(f.marker.inferredBundleIdentifier(h + "/Library/Group Containers/x"), std::nullopt);
}

TEST(LinkMetadataMarker, AReadOnlyFolderIsWrittenAndLeftAsFoundAndAFlaggedOneIsRefused) {
    MarkerFixture f;
    const std::string readOnly = f.external + "/ReadOnly";
    fs::create_directories(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    // Mode 0555 lets nobody add an entry, so the write has to add the owner's write bit, making it
    // 0755, and take it away again afterwards. Removing the marker needs the same, because
    // unlinking changes the folder too.
    f.marker.write(f.local(), readOnly, DataDirType::applicationSupport);
    EXPECT_TRUE(fs::exists(readOnly + "/.moorwick-link-metadata.plist"));
    EXPECT_EQ(modeOf(readOnly), 0555u);
    f.marker.remove(readOnly);
    EXPECT_FALSE(fs::exists(readOnly + "/.moorwick-link-metadata.plist"));
    EXPECT_EQ(modeOf(readOnly), 0555u);
    EXPECT_FALSE(fs::exists(f.data + "/" + LinkMetadataMarker::parentModesFileName))
        << "a change that was taken back leaves nothing in the journal";

    // A folder whose mode someone else changes during the operation: the
    // operation's effect stays, the drift is reported.
    EXPECT_EQ(failureText([&] {
                  // The folder goes from 0555 to 0755 for the body, which then sets 0700. Since
                  // 0700 is not the mode the operation left, it is not overwritten with 0555, and
                  // the error names the folder rather than the x inside it.
                  f.marker.withWritableParent(readOnly + "/x", [&] { ::chmod(readOnly.c_str(), 0700); });
              }),
              posixError(EPERM, readOnly).description());
    EXPECT_EQ(modeOf(readOnly), 0700u);
    ::chmod(readOnly.c_str(), 0755);

    const std::string locked = f.external + "/Locked";
    fs::create_directories(locked);
    ASSERT_EQ(file_flags::setOwnerImmutable(locked, true), 0);
    bool ran = false;
    // The immutable flag is refused up front: the body does not run and the mode stays 0755, which
    // is what a new folder gets under the usual umask of 022.
    EXPECT_EQ(failureText([&] { f.marker.withWritableParent(locked + "/x", [&] { ran = true; }); }),
              posixError(EPERM, locked).description());
    EXPECT_FALSE(ran);
    EXPECT_EQ(modeOf(locked), 0755u);
    // An immutable folder cannot be deleted, so the flag is cleared before the temporary tree goes
    // away.
    file_flags::setOwnerImmutable(locked, false);
}

TEST(LinkMetadataMarker, AFolderSwappedDuringTheWriteIsAConflictAndKeepsItsMode) {
    MarkerFixture f;
    const std::string folder = f.external + "/Swapped";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0555);
    EXPECT_EQ(failureText([&] {
                  // The body moves the opened folder aside and puts a new one at its path. The
                  // restored mode must follow the folder that was changed, now at Aside, while the
                  // conflict names the original path.
                  f.marker.withWritableParent(folder + "/x", [&] {
                      fs::rename(folder, f.external + "/Aside");
                      fs::create_directories(folder);
                  });
              }),
              DataOperationSafetyFailure::conflict(folder).description());
    EXPECT_EQ(modeOf(f.external + "/Aside"), 0555u) << "the swapped-out folder got its mode back";
}

// A crash while the bit is added: the next marker operation (or the
// maintenance pass) takes it back, unless the folder is no longer the one it
// was added to or someone set a mode of their own since.
TEST(LinkMetadataMarker, AnOwnerWriteBitLeftByACrashIsTakenBack) {
    enum class After { nothing, replaced, modeChanged };
    for (const char* fault : {"link-marker.parent-mode-journaled", "link-marker.parent-writable"}) {
        // The first fault strikes after the record is stored but before the mode changes, the
        // second after both. With this order a crash cannot leave an added bit without a record of
        // it.
        const bool bitAdded = std::string(fault) == "link-marker.parent-writable";
        for (After after : {After::nothing, After::replaced, After::modeChanged}) {
            SCOPED_TRACE(std::string(fault) + " case " + std::to_string(int(after)));
            MarkerFixture f;
            const std::string folder = f.external + "/A";
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0555);
            ASSERT_EQ(inChild([&] { f.marker.write(f.local(), folder, DataDirType::applicationSupport); }, fault),
                      SIGKILL);
            EXPECT_EQ(modeOf(folder), bitAdded ? 0755u : 0555u);
            EXPECT_TRUE(fs::exists(f.data + "/" + LinkMetadataMarker::parentModesFileName));
            mode_t expected = 0555;
            if (after == After::replaced) {
                ::chmod(folder.c_str(), 0755);
                // The new folder gets 0755, the very mode the crash leaves behind, so only the
                // folder's identity can show that this bit is not the operation's to take back.
                fs::rename(folder, f.external + "/A-old");
                fs::create_directories(folder);
                ::chmod(folder.c_str(), 0755);
                expected = 0755;
            } else if (after == After::modeChanged) {
                ::chmod(folder.c_str(), 0700);
                expected = 0700;
            }
            // Counts the folders actually put back: 1 only if the bit was added and the folder is
            // untouched since. The record file is dropped in the other cases too, so it is not
            // tried again.
            EXPECT_EQ(f.marker.restoreInterruptedParentModes(), bitAdded && after == After::nothing ? 1 : 0);
            EXPECT_EQ(modeOf(folder), expected);
            EXPECT_FALSE(fs::exists(f.data + "/" + LinkMetadataMarker::parentModesFileName));
            if (after != After::nothing) continue;

            // A second crash; this time the next write takes the bit back
            // itself and then goes through, leaving the folder read-only.
            ASSERT_EQ(inChild([&] { f.marker.write(f.local(), folder, DataDirType::applicationSupport); }, fault),
                      SIGKILL);
            // Runs in the parent, where no fault is set. After the second fault the folder stands
            // at 0755; were that taken as the mode found, the write would end at 0755 instead of
            // 0555, so the old record must be settled first.
            f.marker.write(f.local(), folder, DataDirType::applicationSupport);
            EXPECT_EQ(modeOf(folder), 0555u);
            EXPECT_TRUE(fs::exists(folder + "/.moorwick-link-metadata.plist"));
            EXPECT_FALSE(fs::exists(f.data + "/" + LinkMetadataMarker::parentModesFileName));
            ::chmod(folder.c_str(), 0755);
        }
    }
}
