/*
 * Checks how failed reads are described and classified, and how they shape the text of a measured
 * size. A DataDirReadIssue is built from a path, an error chain, a set of paused folders and a
 * mount-point test, and derives from them its description and its permission and expected-pause
 * answers. DirectorySizeResult then uses such issues to choose between a size, a lower bound, a
 * dash and an unreadable notice. Errors and most mount answers are supplied by the helpers, while
 * folder modes and links are real ones in a TempDir.
 */
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "data/model/DataDirReadIssue.hpp"
#include "data/model/DirectorySizeResult.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

using namespace moorwick;

namespace {

// An error wrapping `depth` further errors, the innermost `innermost`.
Error nested(int depth, const Error& innermost) {
    // Starts at the innermost error and wraps outwards, so the chain holds depth + 1 errors:
    // nested(4, e) has five, with e as the fifth.
    Error error = innermost;
    for (int level = 0; level < depth; ++level)
        error = Error(error_domain::cocoa, cocoa_code::fileReadUnknown, "无法读取文件夹").withUnderlying(error);
    return error;
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// never() and always() replace the mount-point test, so a case can claim a mounted volume without
// mounting one.
bool never(const std::string&) { return false; }
bool always(const std::string&) { return true; }

// The two flags are opposites here: an expected pause is not also a permission denial.
DataDirReadIssue issue(bool expectedPause) { return DataDirReadIssue("/x", !expectedPause, "e", expectedPause); }

}  // namespace

TEST(DataDirReadIssue, DescribesTheChainOutermostFirstUpToEight) {
    const DataDirReadIssue shallow("/a/./b/", nested(4, posixError(EPERM)), {}, never);
    EXPECT_EQ(shallow.url(), "/a/b");
    // One line per error: four wrappers and the POSIX error give five.
    EXPECT_EQ(lineCount(shallow.errorDescription()), 5u) << shallow.errorDescription();
    EXPECT_EQ(shallow.errorDescription().substr(shallow.errorDescription().rfind('\n') + 1),
              localizedDescription(posixError(EPERM)) + " (NSPOSIXErrorDomain:1)");
    EXPECT_EQ(shallow.errorDescription().substr(0, shallow.errorDescription().find('\n')),
              localized("无法读取文件夹") + " (NSCocoaErrorDomain:256)");
    EXPECT_TRUE(shallow.isPermissionDenied()) << "a denial five levels down still counts";

    // The chain has thirteen errors, and the first eight are all Cocoa wrappers. The EACCES at the
    // end is therefore neither described nor counted as a denial.
    const DataDirReadIssue deep("/a", nested(12, posixError(EACCES)), {}, never);
    EXPECT_EQ(lineCount(deep.errorDescription()), 8u);
    EXPECT_FALSE(deep.isPermissionDenied()) << "the denial lies below the eight errors looked at";
}

TEST(DataDirReadIssue, ExpectedMountPauseOnlyForALockedDownUnmountedPausedFolder) {
    test::TempDir root;
    const std::string paused = root / "paused";
    ASSERT_EQ(test::shell("mkdir '" + paused + "' && ln -s paused '" + root.path() + "/link' && touch '" +
                          root.path() + "/file' && chmod 644 '" + root.path() + "/file'"),
              0);
    // The link, the file and the missing path are listed as paused too, so their rejection cannot
    // come from a lack of membership.
    const std::set<std::string> pausedSet{paused, root / "link", root / "file", root / "missing"};
    // An expected pause needs a real, unmounted folder from the paused set, a locked-down mode and
    // a denial or the pause error itself. The mode is compared with its special bits: 04500 cut
    // down to the permission bits would be 0500 and would wrongly pass.
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;  // applied to the paused folder
        Error error;
        DataDirReadIssue::MountPointTest isMountPoint;
        std::set<std::string> pausedSet;
        bool expected;
    } cases[] = {
        {"mode 500, unmounted", paused, 0500, posixError(EACCES), never, pausedSet, true},
        {"mode 000, unmounted", paused, 0000, posixError(EPERM), never, pausedSet, true},
        {"mode 500, spelled with a trailing slash", paused + "/", 0500, posixError(EACCES), never, pausedSet, true},
        {"denial nested below another error", paused, 0500, nested(2, posixError(EACCES)), never, pausedSet, true},
        {"the pause error itself", paused, 0500, ManualMountPauseError::paused(), never, pausedSet, true},
        {"mode 500 while the volume is mounted", paused, 0500, posixError(EACCES), always, pausedSet, false},
        {"mode 700", paused, 0700, posixError(EACCES), never, pausedSet, false},
        {"mode 4500 (set-id bit counts)", paused, 04500, posixError(EACCES), never, pausedSet, false},
        {"not a paused folder", paused, 0500, posixError(EACCES), never, {}, false},
        {"not a permission error", paused, 0500, posixError(EIO), never, pausedSet, false},
        {"a link in its place", root / "link", 0500, posixError(EACCES), never, pausedSet, false},
        {"a file in its place", root / "file", 0500, posixError(EACCES), never, pausedSet, false},
        {"nothing there", root / "missing", 0500, posixError(EACCES), never, pausedSet, false},
    };
    for (const auto& c : cases) {
        // Set anew for each case and before the issue is built, so no case depends on the mode
        // left by the one before.
        ASSERT_EQ(::chmod(paused.c_str(), c.mode), 0);
        const DataDirReadIssue made(c.path, c.error, c.pausedSet, c.isMountPoint);
        EXPECT_EQ(made.isExpectedMountPause(), c.expected) << c.what;
    }
    ::chmod(paused.c_str(), 0700);
    // The pause error is a category of its own and does not count as a permission denial, even
    // when the folder is not in the paused set.
    EXPECT_FALSE(DataDirReadIssue(paused, ManualMountPauseError::paused(), {}, never).isPermissionDenied());
}

TEST(DataDirReadIssue, TheDefaultMountPointTestAsksTheMountTable) {
    test::TempDir root;
    EXPECT_TRUE(DataDirReadIssue::defaultIsMountPoint("/"));
    EXPECT_FALSE(DataDirReadIssue::defaultIsMountPoint(root.path()));
    ASSERT_EQ(test::shell("mkdir '" + root.path() + "/p' && chmod 500 '" + root.path() + "/p'"), 0);
    // No mount-point test is passed, so the default one decides. The folder meets the other
    // conditions with mode 500, EACCES and its place in the set.
    EXPECT_TRUE(DataDirReadIssue(root / "p", posixError(EACCES), {root / "p"}).isExpectedMountPause());
    EXPECT_FALSE(DataDirReadIssue("/", posixError(EACCES), {"/"}).isExpectedMountPause())
        << "the root of a mounted volume is never an expected pause";
    ::chmod((root / "p").c_str(), 0700);
}

TEST(DataDirReadIssue, MissingFileAtAnyLevelOfTheChain) {
    // The domain has to match as well as the number, so ENOENT in "Other" is not a missing file.
    // nested(8, ...) puts ENOENT in ninth place, just beyond the eight errors examined.
    struct Case {
        const char* what;
        Error error;
        bool missing;
    } cases[] = {
        {"ENOENT", posixError(ENOENT), true},
        {"ENOENT under a Cocoa error", nested(1, posixError(ENOENT)), true},
        {"no such file", Error(error_domain::cocoa, cocoa_code::fileNoSuchFile, "x"), true},
        {"read: no such file", Error(error_domain::cocoa, cocoa_code::fileReadNoSuchFile, "x"), true},
        {"ENOENT in another domain", Error("Other", ENOENT, "x"), false},
        {"permission denied", posixError(EACCES), false},
        {"ENOENT nine levels down", nested(8, posixError(ENOENT)), false},
    };
    for (const auto& c : cases) EXPECT_EQ(DataDirReadIssue::isMissingFile(c.error), c.missing) << c.what;
}

TEST(DirectorySizeResult, SizeText) {
    const std::string thousand = LocalizedByteCountFormatter::string(1000, byte_units::all);
    // Without issues even 0 bytes is shown as a size. With 0 bytes and issues, the dash appears
    // only if all of them are expected pauses; one real issue makes the text unreadable. Once
    // bytes were counted, any issue, even a pause, turns the size into a lower bound.
    struct Case {
        const char* what;
        DirectorySizeResult result;
        std::string text;
    } cases[] = {
        {"complete", {1000, {}}, thousand},
        {"complete and empty", {0, {}}, LocalizedByteCountFormatter::string(0, byte_units::all)},
        {"paused mount point", {0, {issue(true), issue(true)}}, "—"},
        {"paused mount point and a real issue", {0, {issue(true), issue(false)}}, localized("无法读取")},
        {"nothing readable", {0, {issue(false)}}, localized("无法读取")},
        {"a lower bound", {1000, {issue(false)}}, localizedFormat("至少 %@", {thousand})},
        {"bytes beside a paused folder", {1000, {issue(true)}}, localizedFormat("至少 %@", {thousand})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result.formattedSize(), c.text) << c.what;
    // Makes sure the lower-bound wording really differs from the plain size; if they were equal,
    // the table could not tell the two results apart.
    EXPECT_NE(localizedFormat("至少 %@", {thousand}), thousand);
}
