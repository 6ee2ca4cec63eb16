/*
 * Checks how names of external directories are validated, stored, remembered and matched to
 * folders on disk. A slot can have a configured name in UserDefaults, a history of former names
 * and built-in names, and a name tied to one slot in these ways is refused for another. Tests that
 * need stored state share a fixture, so the calls inside one test build on each other while
 * separate tests start empty. The last two tests also create real folders, files and links, since
 * the result there depends on where a link leads.
 */
#include "data/layout/ExternalDirectoryNaming.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace moorwick;
using Slot = ExternalDirectorySlot;
using N = ExternalDirectoryNaming;

namespace {

// GoogleTest constructs a new fixture for each TEST_F, so names stored by one test can't make
// another test refuse them.
struct NamingTest : ::testing::Test {
    test::TempDir dir;
    // Must stay below dir: members are initialized in declaration order, and this path is built
    // from dir.
    UserDefaults defaults{dir / "naming.plist"};
};

TEST(ExternalDirectoryNames, ValidityRules) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {std::string(40, 'a'), true},
        {std::string(41, 'a'), false},
        {[] { std::string s; for (int i = 0; i < 40; ++i) s += "目"; return s; }(), true},  // 40 characters, 120 bytes
        {"", false},
        {".hidden", false},
        {"..", false},
        {"a/b", false},
        {"a:b", false},
        {" lead", false},
        {"trail\n", false},
        {"tab\there", false},
        {"zero\u200Bwidth", false},  // a format character
        {"My Tools", true},
    };
    // The 40 and 41 character cases pin the limit from both sides, and the streamed name tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(N::isValidName(c.name), c.valid) << "name: " << c.name;
    // Reserved names match in any letter case. The default folder name must not be reserved.
    EXPECT_TRUE(N::isReservedName("mOORWICK.NOINDEX"));
    EXPECT_TRUE(N::isReservedName("group containers"));
    EXPECT_FALSE(N::isReservedName("Moorwick_Tools"));
}

TEST_F(NamingTest, RenamingKeepsHistoryNewestFirstWithoutRepeats) {
    EXPECT_TRUE(N::setDirectoryName(std::string("Moorwick_Tools"), Slot::tools, defaults));
    EXPECT_FALSE(defaults.object(N::overridesKey)) << "storing the default folder name removes the entry";
    EXPECT_TRUE(N::setDirectoryName(std::string("moorwick_tools"), Slot::tools, defaults)) << "differs as text";
    EXPECT_EQ(N::configuredName(Slot::tools, defaults), "moorwick_tools");

    // Each rename pushes the name it replaces into the history, so after nine renames "Tools 9" is
    // current and "Tools 8" is the newest former name.
    for (int i = 1; i <= 9; ++i) ASSERT_TRUE(N::setDirectoryName("Tools " + std::to_string(i), Slot::tools, defaults));
    const auto history = N::history(Slot::tools, defaults);
    // Asserted rather than expected, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(history.size(), N::historyLimit);
    EXPECT_EQ(history.front(), "Tools 8");
    EXPECT_EQ(history.back(), "Tools 1") << "the oldest names, the default among them, are pushed out";

    N::rememberName("Tools 3", Slot::tools, defaults);
    EXPECT_EQ(N::history(Slot::tools, defaults).front(), "Tools 3");
    EXPECT_EQ(N::history(Slot::tools, defaults).size(), N::historyLimit) << "moved to the front, not repeated";
}

TEST_F(NamingTest, NamesOfOtherSlotsAreRefused) {
    ASSERT_TRUE(N::setDirectoryName(std::string("Old Shortcuts"), Slot::shortcuts, defaults));
    ASSERT_TRUE(N::setDirectoryName(std::string("New Shortcuts"), Slot::shortcuts, defaults));
    // One name for each way to be taken, compared without regard to case: the default of tools,
    // its built-in older name, then the current, former and default names of shortcuts.
    for (const std::string taken : {"moorwick_tools", "工具目录", "NEW SHORTCUTS", "old shortcuts", "Moorwick_Shortcuts"})
        EXPECT_FALSE(N::setDirectoryName(taken, Slot::custom, defaults)) << taken;
    EXPECT_FALSE(N::setDirectoryName(std::string("Library"), Slot::custom, defaults));
    EXPECT_FALSE(N::setDirectoryName(std::string(" Padded"), Slot::custom, defaults));
    EXPECT_FALSE(N::configuredName(Slot::custom, defaults));

    // An override edited outside the program: shortcuts took the tools default.
    defaults.set(N::overridesKey, plist::Value(plist::Dictionary{{"应用数据目录", "moorwick_tools"},
                                                                 {"工具目录", "Elsewhere"}}));
    // Passing nullopt asks for the default name, which still goes through the clash check.
    // "Moorwick_Tools" meets the stored "moorwick_tools", so the call fails and the old override
    // stays.
    EXPECT_FALSE(N::setDirectoryName(std::nullopt, Slot::tools, defaults)) << "the default is taken by shortcuts";
    EXPECT_EQ(N::configuredName(Slot::tools, defaults), "Elsewhere");
}

TEST_F(NamingTest, SettingSeveralSlotsIsAllOrNothing) {
    // The two names clash with each other, not with anything stored. Neither entry may be written,
    // not even the first.
    EXPECT_FALSE(N::setDirectoryNames({{Slot::tools, "Same"}, {Slot::custom, "SAME"}}, defaults));
    EXPECT_FALSE(defaults.object(N::overridesKey));
    // A swap would give each slot a name the other holds now.
    ASSERT_TRUE(N::setDirectoryNames({{Slot::tools, "A"}, {Slot::custom, "B"}}, defaults));
    EXPECT_FALSE(N::setDirectoryNames({{Slot::tools, "B"}, {Slot::custom, "A"}}, defaults));
    EXPECT_EQ(N::currentName(Slot::tools, defaults), "A");
    // A batch can mix a rename with a return to the default, here for custom.
    ASSERT_TRUE(N::setDirectoryNames({{Slot::tools, "C"}, {Slot::custom, std::nullopt}}, defaults));
    EXPECT_EQ(N::currentName(Slot::tools, defaults), "C");
    EXPECT_EQ(N::currentName(Slot::custom, defaults), "Moorwick_Custom");
    // Setting "B" recorded the default it replaced, and going back to the default then recorded
    // "B" in front of it.
    EXPECT_EQ(N::history(Slot::custom, defaults), (std::vector<std::string>{"B", "Moorwick_Custom"}));
}

TEST_F(NamingTest, ResetAllRemembersConfiguredNamesAndCandidatesFollow) {
    ASSERT_TRUE(N::setDirectoryName(std::string("Dev Tools"), Slot::tools, defaults));
    N::resetAll(defaults);
    EXPECT_FALSE(defaults.object(N::overridesKey));
    // Candidates run from the current name through the history to the built-in older name. The
    // default is current again and also a former name, yet it is listed once.
    EXPECT_EQ(N::candidateDirectoryNames(Slot::tools, defaults),
              (std::vector<std::string>{"Moorwick_Tools", "Dev Tools", "工具目录"}));
    // A dotFolder directory takes its name from the tools slot, while groupContainers has a fixed
    // name, one that is reserved above so no slot can claim it.
    EXPECT_EQ(N::targetDirectoryName(DataDirType::dotFolder, defaults), "Moorwick_Tools");
    EXPECT_EQ(N::targetDirectoryName(DataDirType::groupContainers, defaults), "Group Containers");
}

TEST_F(NamingTest, ValidationMessages) {
    EXPECT_EQ(N::validationMessage("a/b", Slot::tools, std::nullopt, defaults), "名称不合法");
    // The reserved check needs no slot, so it also works for a name not yet assigned to one.
    EXPECT_EQ(N::validationMessage("caches", std::nullopt, std::nullopt, defaults), "不能使用系统或 Moorwick 保留目录名。");
    // The map supplies names proposed for other slots but not stored. A clash with one of them
    // gets a different message from a clash with a default or former name, as in the next check.
    EXPECT_EQ(N::validationMessage("", Slot::tools, std::map<Slot, std::string>{{Slot::shortcuts, "Moorwick_Tools"}}, defaults),
              "不能与其他外置目录使用相同的名称。");
    EXPECT_EQ(N::validationMessage("应用数据目录", Slot::tools, std::nullopt, defaults),
              "不能与其他外置目录的默认或历史名称重复。");
    // No message means the name can be used.
    EXPECT_FALSE(N::validationMessage("Fine", Slot::tools, std::nullopt, defaults));
}

TEST_F(NamingTest, LearningAdoptsOnlyFirstLevelNamesBelowTheRoot) {
    const std::string root = dir / "Ext";
    // The root itself has no component below it to learn from, and a path elsewhere is not under
    // the root at all.
    EXPECT_FALSE(N::learnDirectoryName(root, root, Slot::custom, defaults));
    EXPECT_FALSE(N::learnDirectoryName(dir / "Other/x/y", root, Slot::custom, defaults));
    // Only the component right below the root is taken: "Conda Pairs", not "envs" or "base". It
    // joins the history, so the folder can be found later, but the slot is not renamed.
    EXPECT_EQ(N::learnDirectoryName(root + "/Conda Pairs/envs/base", root, Slot::custom, defaults), "Conda Pairs");
    EXPECT_EQ(N::history(Slot::custom, defaults).front(), "Conda Pairs");
    EXPECT_FALSE(N::configuredName(Slot::custom, defaults));
}

TEST_F(NamingTest, ExistingFoldersOfASlot) {
    const std::string root = dir / "Ext";
    const std::string outside = dir / "Outside";
    test::makeDirectories(root + "/Moorwick_Tools");
    test::makeDirectories(root + "/工具目录");
    test::makeDirectories(outside);
    test::writeFile(root + "/Dev Tools", "a file, not a folder");
    // Two renames leave "Renamed" current with "Dev Tools" and "Moorwick_Tools" in the history, so
    // all the entries made above are candidates.
    ASSERT_TRUE(N::setDirectoryName(std::string("Dev Tools"), Slot::tools, defaults));
    ASSERT_TRUE(N::setDirectoryName(std::string("Renamed"), Slot::tools, defaults));
    test::makeLink(root + "/Renamed", root + "/Moorwick_Tools");  // the same folder under its current name

    // Of four candidates two remain: "Dev Tools" is a plain file, and "Moorwick_Tools" is the
    // folder already reached through the "Renamed" link. The earlier candidate wins, so the
    // current name is kept.
    EXPECT_EQ(N::existingCandidateDirectories(Slot::tools, root, defaults),
              (std::vector<std::string>{root + "/Renamed", root + "/工具目录"}));
    // Legacy folders are the same list without the one under the current name.
    EXPECT_EQ(N::legacyExistingDirectories(Slot::tools, root, defaults), std::vector<std::string>{root + "/工具目录"});

    test::makeLink(root + "/dangling", root + "/nowhere");
    // A link whose target is missing still counts as existing as long as it points inside the
    // root.
    EXPECT_TRUE(N::directoryExists(root + "/dangling", root));
    EXPECT_FALSE(N::directoryExists(root + "/Dev Tools", root));
    test::makeLink(root + "/away", outside);
    // The target is a real folder, but it lies outside the root, so the link is not accepted.
    EXPECT_FALSE(N::directoryExists(root + "/away", root));
}

TEST_F(NamingTest, CategoryDestinationsStayInsideTheRoot) {
    const std::string root = dir / "Ext";
    test::makeDirectories(root + "/Inside");
    test::makeDirectories(dir / "Outside");
    test::writeFile(root + "/file", "x");
    test::makeLink(root + "/away", dir / "Outside");
    test::makeLink(root + "/near", root + "/Inside");
    struct Case {
        std::string destination;
        bool valid;
    } cases[] = {
        {root, false},
        {root + "/", false},
        {root + "/New/Deeper", true},
        {root + "/Inside/x", true},
        {root + "/near/x", true},
        {root + "/file/x", false},
        {root + "/away/x", false},
        {root + "/../Outside/x", false},
        {dir / "Elsewhere", false},
    };
    // A destination need not exist yet, as "New/Deeper" shows, but it must lie strictly below the
    // root once links and ".." are followed. "near/x" resolves into "Inside" and passes, "away/x"
    // leaves the root, and "file/x" would need a folder where a file stands.
    for (const auto& c : cases) EXPECT_EQ(N::isValidCategoryDestination(c.destination, root), c.valid) << c.destination;
}

}  // namespace
