// The rules a new custom folder pair must pass before it is saved, each
// refusal with its own case, and the folder picker's view of the same rules.
#include "data/custom/CustomDirValidator.hpp"
#include "platform/metadata/DeleteDenial.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using moorwick::test::TempDir;
using moorwick::test::writeFile;
using Case = CustomDirValidationError::Case;

namespace {

// Runs through the shell with the path in single quotes; a failure is recorded against the test
// but does not stop it, because ASSERT returns from this helper alone.
void makeFolder(const std::string& path) { ASSERT_EQ(test::shell("mkdir -p '" + path + "'"), 0) << path; }
void makeLink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// A home folder with a few folders of its own, an external drive beside it,
// and two saved pairs (~/Saved to /ext/Pairs/Saved, ~/Parent/Child to /ext/Kept/Child).
struct PairWorld {
    // Must come first, as home and ext are built from it.
    TempDir root;
    std::string home = root / "home";
    std::string ext = root / "ext";
    std::vector<CustomDirConfig> saved;

    PairWorld() {
        // PICTURES is in capitals to show that protected names match in any letter case.
        // Saved/deep and Parent/Child give the overlap rules a folder inside a saved pair and one
        // above it.
        for (const char* folder : {"Documents/Notes", "Library", "PICTURES", "Projects/inner", "Saved/deep", "Real", "Parent/Child"})
            makeFolder(home + "/" + folder);
        makeFolder(ext + "/Pairs/Saved");
        makeFolder(ext + "/Other");
        // A config stores the base folder, not the destination. The destination is the base plus
        // the local folder's own name, so this pair occupies ext/Pairs/Saved.
        saved.push_back({"9F1C4C8E-0000-4000-8000-000000000001", home + "/Saved", ext + "/Pairs", 0, std::nullopt});
        // ext/Kept is never created: a saved pair counts in the overlap checks by its paths, even
        // while its external side is absent.
        saved.push_back({"9F1C4C8E-0000-4000-8000-000000000002", home + "/Parent/Child", ext + "/Kept", 0, std::nullopt});
    }

    // Turns the outcome into a value that can be compared: the refusal's case, or nullopt when the
    // pair is accepted. Any other exception passes through and fails the test.
    std::optional<Case> check(const std::string& local, const std::string& base) const {
        try {
            CustomDirValidator::validate(local, base, saved, home);
            return std::nullopt;
        } catch (const CustomDirValidationError& e) {
            return e.failureCase();
        }
    }
};

// Gives the assertions plain text to compare and print, a number for a refusal or "accepted" for
// none.
std::string describe(const std::optional<Case>& c) { return c ? std::to_string(static_cast<int>(*c)) : "accepted"; }

}  // namespace

// Several rows break more than one rule and so pin the order of the checks. home/Linked/missing is
// refused for the link before its absence matters, and root/elsewhere for being no folder before
// it counts as outside the home folder.
TEST(CustomDirValidator, EachRuleRefusesWithItsOwnCase) {
    PairWorld w;
    const std::string& h = w.home;
    const std::string& x = w.ext;
    makeLink(h + "/Real", h + "/Linked");
    writeFile(x + "/file", "not a folder");
    // By its text this path lies outside the home folder, but it leads to home/Projects. A base
    // must therefore be resolved before it is compared with the home folder.
    makeLink(h + "/Projects", w.root / "home-link");
    // A destination that already exists as a link back into the local folder.
    makeFolder(x + "/Back");
    // Moving home/Projects to the base ext/Back gives the destination ext/Back/Projects, which
    // resolves to home/Projects/inner, a folder inside the one to be moved.
    makeLink(h + "/Projects/inner", x + "/Back/Projects");

    // The two rows with a NUL byte guard against paths cut short. A system call would read
    // "Projects", NUL, "/inner" as just Projects, a valid folder, so the validator has to refuse
    // the text itself. The byte is added as a std::string because a literal would end there.
    struct Row {
        std::string local, base;
        std::optional<Case> expected;
    } rows[] = {
        {h + "/Projects", x + "/Other", std::nullopt},
        {h + "/Projects/", x + "/Other/", std::nullopt},
        {h, x + "/Other", Case::localIsHome},
        {h + "/Linked", x + "/Other", Case::localIsSymlink},
        {h + "/Linked/missing", x + "/Other", Case::localIsSymlink},
        {h + "/missing", x + "/Other", Case::localNotDirectory},
        {w.root / "elsewhere", x + "/Other", Case::localNotDirectory},
        {x + "/Other", x + "/Pairs", Case::localOutsideHome},
        {h + "/Documents", x + "/Other", Case::localProtectedBySystem},
        {h + "/Library", x + "/Other", Case::localProtectedBySystem},
        {h + "/PICTURES", x + "/Other", Case::localProtectedBySystem},
        {h + "/Documents/Notes", x + "/Other", std::nullopt},
        {h + "/Saved", x + "/Other", Case::localOverlapsManagedDirectory},
        {h + "/Saved/deep", x + "/Other", Case::localOverlapsManagedDirectory},
        {h + "/Parent", x + "/Other", Case::localOverlapsManagedDirectory},
        {h + "/Projects", h + "/Real", Case::externalInsideHome},
        {h + "/Projects", w.root / "home-link", Case::externalInsideHome},
        {h + "/Projects", x + "/file", Case::externalNotDirectory},
        {h + "/Projects", x + "/missing", Case::externalNotDirectory},
        {h + "/Projects" + std::string(1, '\0') + "/inner", x + "/Other", Case::localNotDirectory},
        {h + "/Projects", x + "/Other" + std::string(1, '\0') + "/x", Case::externalNotDirectory},
        {h + "/Projects", x + "/Back", Case::externalInsideLocal},
        {h + "/Real", x, std::nullopt},
        // The new destination would lie inside the saved pair's destination.
        {h + "/Projects/inner", x + "/Pairs/Saved", Case::externalOverlapsManagedDirectory},
    };
    // Its last part is Saved, so with the base ext/Pairs its destination is ext/Pairs/Saved,
    // exactly the one that the first saved pair occupies.
    makeFolder(h + "/Projects/Saved");
    for (const auto& row : rows)
        EXPECT_EQ(describe(w.check(row.local, row.base)), describe(row.expected)) << row.local << " -> " << row.base;
    // A folder named like the saved one, moved into the saved pair's base, lands on its destination.
    EXPECT_EQ(describe(w.check(h + "/Projects/Saved", x + "/Pairs")), describe(Case::externalOverlapsManagedDirectory));
}

// The refusal rests on resolved paths. The destination ext/Projects leads to real/home, and the
// local folder via/home/Projects is really real/home/Projects, so it lies inside. As text,
// via/home/Projects and real/home have no such relation.
TEST(CustomDirValidator, LocalFolderInsideTheDestinationThroughALinkAboveHome) {
    // The home folder is reached through a link above it (as /Users may be);
    // a destination that already links to the real home folder would hold the local folder.
    TempDir root;
    makeFolder(root / "real/home/Projects");
    makeLink(root / "real", root / "via");
    makeFolder(root / "ext");
    makeLink(root / "real/home", root / "ext/Projects");
    const std::string home = root / "via/home";
    try {
        // The list of saved pairs is empty, so no overlap rule can refuse first.
        CustomDirValidator::validate(home + "/Projects", root / "ext", {}, home);
        // FAIL records the failure and returns; it is not an exception that the handler below
        // would catch.
        FAIL() << "accepted a pair whose destination holds its local folder";
    } catch (const CustomDirValidationError& e) {
        EXPECT_EQ(e.failureCase(), Case::localInsideExternal);
    }
}

// Goes through two separate marks on disk, a deny-delete entry and then the owner's immutable
// flag. Each is set, checked and cleared on the same folder.
TEST(CustomDirValidator, FolderThatMayNotBeDeletedIsProtected) {
    PairWorld w;
    const std::string notes = w.home + "/Documents/Notes";
    // The folder isn't protected by its name, so the refusals below can come only from what is set
    // on disk.
    ASSERT_FALSE(CustomDirValidator::isSystemProtectedDirectory(notes, w.home));

    if (delete_denial::setDeniesDelete(notes, true) != 0) GTEST_SKIP() << "no extended attributes here: errno " << errno;
    EXPECT_TRUE(CustomDirValidator::isDeleteProtectedOnDisk(notes));
    EXPECT_EQ(describe(w.check(notes, w.ext + "/Other")), describe(Case::localProtectedBySystem));
    // The picker still offers it: only the validation refuses it.
    EXPECT_TRUE((CustomDirLocalOpenPanelGuard{w.home, w.saved}.shouldEnable(notes)));
    // The entry has to go before the flag is tried, or it would explain the second refusal as
    // well.
    ASSERT_EQ(delete_denial::setDeniesDelete(notes, false), 0);
    EXPECT_FALSE(CustomDirValidator::isDeleteProtectedOnDisk(notes));
    EXPECT_EQ(describe(w.check(notes, w.ext + "/Other")), "accepted");

    if (file_flags::setOwnerImmutable(notes, true) != 0) GTEST_SKIP() << "no file flags here: errno " << errno;
    // Both answers are stored while the flag is set and judged after it is cleared, so a failed
    // check can't leave an immutable folder that the temporary directory is unable to remove.
    const bool locked = CustomDirValidator::isDeleteProtectedOnDisk(notes);
    const auto refused = w.check(notes, w.ext + "/Other");
    ASSERT_EQ(file_flags::setOwnerImmutable(notes, false), 0);
    EXPECT_TRUE(locked);
    EXPECT_EQ(describe(refused), describe(Case::localProtectedBySystem));
}

TEST(CustomDirValidator, DenyEntriesAreReadOnlyAsDenyingDelete) {
    TempDir dir;
    const std::string folder = dir / "f";
    makeFolder(folder);
    if (delete_denial::setDeniesDelete(folder, true) != 0) GTEST_SKIP() << "no extended attributes here";
    ASSERT_EQ(delete_denial::setDeniesDelete(folder, true), 0) << "adding it twice keeps one entry";
    EXPECT_TRUE(delete_denial::deniesDelete(folder));
    // A link carries none of its target's entries.
    makeLink(folder, dir / "link");
    EXPECT_FALSE(delete_denial::deniesDelete(dir / "link"));
    // A path that doesn't exist counts as not protected rather than as an error.
    EXPECT_FALSE(CustomDirValidator::isDeleteProtectedOnDisk(dir / "missing"));
}

TEST(CustomDirValidator, PathsCompareAsExactTextBelowABase) {
    // The comparison works on text alone, so none of these paths needs to exist. A match must end
    // at a slash, which keeps /ab out of /a. One trailing slash makes no difference, letter case
    // does, and the root folder contains every absolute path here, itself included.
    struct Row {
        const char* path;
        const char* base;
        bool expected;
    } rows[] = {
        {"/a/b", "/a", true},   {"/a", "/a/", true},   {"/a/", "/a", true}, {"/ab", "/a", false},
        {"/A/b", "/a", false},  {"/a", "/a/b", false}, {"/x", "/", true},   {"/", "/", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CustomDirValidator::isSameOrDescendant(r.path, r.base), r.expected) << r.path << " in " << r.base;
}

TEST(CustomDirValidator, PickerGreysOutFilesAndFoldersReachedThroughLinks) {
    PairWorld w;
    makeLink(w.home + "/Projects", w.home + "/Shortcut");
    writeFile(w.home + "/notes.txt", "x");
    const CustomDirLocalOpenPanelGuard guard{w.home, w.saved};
    // Documents is enabled although validation refuses it, as the picker must let the user open it
    // to reach the folders inside. Shortcut/inner is a real folder, yet it stays disabled because
    // the way to it passes through a link.
    struct Row {
        std::string path;
        bool enabled;
    } rows[] = {
        {w.home + "/Documents", true},       {w.home + "/Projects/inner", true},
        {w.home + "/notes.txt", false},      {w.home + "/Shortcut", false},
        {w.home + "/Shortcut/inner", false}, {w.home + "/missing", false},
    };
    for (const auto& r : rows) EXPECT_EQ(guard.shouldEnable(r.path), r.enabled) << r.path;
}

// Saved pairs are read by the rules they were added by: a list written by
// hand (or by an older version) cannot name a pair that adding refuses.
TEST(CustomDirValidator, SavedPairsThatBreakTheRulesOfAddingOneAreDamaged) {
    PairWorld w;
    // The last two fields are the same for each pair, so two configs are equal exactly when id,
    // local path and base are.
    auto pair = [](const char* id, const std::string& local, const std::string& base) {
        return CustomDirConfig{id, local, base, 0, std::nullopt};
    };
    // The order of the rows matters. Projects comes first and is kept, so Projects/inner further
    // down is the one refused for overlapping. The last two pairs share no folders, which leaves
    // the id as their fault, and both are refused, not just the later one.
    struct Row {
        const char* what;
        CustomDirConfig config;
        std::optional<Case> expected;
    } rows[] = {
        {"a pair as the screen adds it", pair("A0000000-0000-4000-8000-000000000001", w.home + "/Projects", w.ext + "/Other"),
         std::nullopt},
        {"an external side that .. leads into the home folder",
         pair("A0000000-0000-4000-8000-000000000002", w.home + "/Real", w.ext + "/../home/Documents"), Case::externalInsideHome},
        {"/ to /", pair("A0000000-0000-4000-8000-000000000003", "/", "/"), Case::localOutsideHome},
        {"a local side outside the home folder", pair("A0000000-0000-4000-8000-000000000004", "/etc", w.ext + "/Other"),
         Case::localOutsideHome},
        {"a local side that .. leads out of the home folder",
         pair("A0000000-0000-4000-8000-000000000005", w.home + "/../ext/Other", w.ext), Case::localOutsideHome},
        {"a relative local side", pair("A0000000-0000-4000-8000-000000000006", "Projects/inner", w.ext + "/Other"),
         Case::localOutsideHome},
        {"the home folder's own Library", pair("A0000000-0000-4000-8000-000000000007", w.home + "/Library", w.ext + "/Other"),
         Case::localProtectedBySystem},
        {"a folder inside a pair saved before it",
         pair("A0000000-0000-4000-8000-000000000008", w.home + "/Projects/inner", w.ext + "/Other"),
         Case::localOverlapsManagedDirectory},
        {"one id for two pairs (first)", pair("A0000000-0000-4000-8000-000000000009", w.home + "/Documents/Notes", w.ext),
         Case::duplicateID},
        {"one id for two pairs (second, in lower case)",
         pair("a0000000-0000-4000-8000-000000000009", w.home + "/Parent", w.ext + "/Other/Deeper"), Case::duplicateID},
    };
    std::vector<CustomDirConfig> stored;
    for (const auto& r : rows) stored.push_back(r.config);
    // The world's own saved pairs are not passed, so these rows are judged only against each
    // other.
    const auto judged = CustomDirValidator::validateSaved(stored, w.home);
    for (const auto& r : rows) {
        // Looks the pair up in both results, so a pair that was kept and also named as damaged
        // would fail one of the two checks below.
        const bool valid = std::find(judged.valid.begin(), judged.valid.end(), r.config) != judged.valid.end();
        std::optional<Case> found;
        for (const auto& d : judged.damaged)
            if (d.config == r.config) found = d.why.failureCase();
        EXPECT_EQ(valid, !r.expected) << r.what;
        EXPECT_EQ(describe(found), describe(r.expected)) << r.what;
    }
    // One pair is kept and nine are damaged, ten in all. The sum catches a pair reported twice,
    // which the lookups above would not notice.
    EXPECT_EQ(judged.valid.size() + judged.damaged.size(), stored.size()) << "every saved pair is either kept or named";
}
