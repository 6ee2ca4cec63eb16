// A custom folder pair's stored form, its two sides and the data-folder row
// of a side.
#include "data/custom/CustomDirEntry.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "core/l10n/SystemLanguages.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <unistd.h>

using namespace moorwick;
using moorwick::test::TempDir;

namespace {

// Written in upper case because decoding turns ids into upper case; a lower-case id would not
// compare equal after a round trip.
const std::string uuid = "5A0C1E2F-3B4D-4E5F-8A9B-0C1D2E3F4A5B";

// The time ends in .5, which a double holds exactly, so whole pairs can be compared with == after
// being written and read back.
CustomDirConfig pair(const std::string& local, const std::string& base) {
    return {uuid, local, base, 788918400.5, std::nullopt};
}

// The interface in English, with a table of a few texts.
class English {
public:
    // Writes the table first, then opens the bundle on it, and picks the language only once the
    // overrides are in place. The overrides are plain pointers to objects this class owns.
    English() {
        const std::string folder = dir / "Resources/en.lproj";
        test::shell("mkdir -p '" + folder + "'");
        test::writeFile(folder + "/Localizable.strings",
                        "\"外置盘未连接\" = \"Drive not connected\";\n\"已链接\" = \"Linked\";\n"
                        "\"不可迁移\" = \"Not movable\";\n\"目录迁移\" = \"Folder Migration\";\n");
        bundle = std::make_unique<LocalizationBundle>(dir / "Resources");
        LocalizationBundle::setMainOverride(bundle.get());
        defaults = std::make_unique<UserDefaults>(dir / "prefs.plist");
        manager = std::make_unique<LanguageManager>(*defaults);
        LanguageManager::setSharedOverride(manager.get());
        SystemLanguages::setOverride(SystemLanguages::Override{{"en-US"}, "en_US"});
        manager->setLanguage("en");
    }
    // The body of a destructor runs before the members are destroyed, so the global pointers are
    // cleared while their targets still exist. Without this, later tests would follow dangling
    // pointers.
    ~English() {
        LanguageManager::setSharedOverride(nullptr);
        LocalizationBundle::setMainOverride(nullptr);
        SystemLanguages::setOverride(std::nullopt);
    }

private:
    // Members are destroyed in reverse order: the manager goes before the defaults it was built
    // on, and the folder holding their files goes last.
    TempDir dir;
    std::unique_ptr<LocalizationBundle> bundle;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageManager> manager;
};

}  // namespace

TEST(CustomDirConfig, StoredFormWritesTheCarrierOnlyWhenThereIsOne) {
    // The first record has no carrier and carries a member the program does not know. The second
    // has a null carrier and a lower-case id. Both have to decode.
    const std::string bare = R"([{"id":")" + uuid +
                             R"(","localPath":"/Users/u/P","externalBasePath":"/Volumes/E","createdAt":12.5,"extra":1},)"
                             R"({"id":"0b6e5a1c-77d2-4c8e-9f10-2a3b4c5d6e7f","localPath":"/Users/u/Q","externalBasePath":"/Volumes/E","createdAt":1,"carrier":null}])";
    const auto decoded = CustomDirConfig::decodeList(bare);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0], (CustomDirConfig{uuid, "/Users/u/P", "/Volumes/E", 12.5, std::nullopt}));
    EXPECT_FALSE((*decoded)[1].carrier);
    EXPECT_EQ((*decoded)[1].id, "0B6E5A1C-77D2-4C8E-9F10-2A3B4C5D6E7F") << "an id in lower case is the same pair";
    // Parsed again as JSON, so the check does not depend on the order or spacing of the members.
    // The unknown member is dropped on the way out.
    const auto again = nlohmann::json::parse(CustomDirConfig::encodeList(*decoded));
    EXPECT_FALSE(again[0].contains("carrier"));
    EXPECT_FALSE(again[0].contains("extra"));

    // Hostile values are unreadable, never a shorter list.
    const std::string withNul = std::string(R"([{"id":")") + uuid + R"(","localPath":"/Users/u/P\u0000/../x",)" +
                                R"("externalBasePath":"/Volumes/E","createdAt":1}])";
    EXPECT_FALSE(CustomDirConfig::decodeList(withNul)) << "a NUL byte ends a path early";
    // The first text is balanced and the second is never closed. Both nest 200000 levels deep,
    // where a recursive parser or destructor could run out of stack, so the answer has to be a
    // plain refusal.
    EXPECT_FALSE(CustomDirConfig::decodeList(std::string(200000, '[') + std::string(200000, ']')));
    EXPECT_FALSE(CustomDirConfig::decodeList(std::string(200000, '[')));

    for (const auto carrier : {CustomDirConfig::Carrier::link, CustomDirConfig::Carrier::volume}) {
        CustomDirConfig c = pair("/Users/u/P", "/Volumes/E");
        c.carrier = carrier;
        const auto text = CustomDirConfig::encodeList({c});
        EXPECT_EQ(nlohmann::json::parse(text)[0]["carrier"], carrier == CustomDirConfig::Carrier::link ? "link" : "volume");
        // The left side is an optional, so a failed decode compares unequal instead of being
        // dereferenced.
        EXPECT_EQ(CustomDirConfig::decodeList(text), std::vector<CustomDirConfig>{c});
    }
}

TEST(CustomDirConfig, SavedListRoundTripsAndAbsentMeansNoPairs) {
    TempDir dir;
    UserDefaults defaults(dir / "d.plist");
    EXPECT_TRUE(CustomDirConfig::loadSavedConfigs(defaults).empty()) << "nothing saved yet";
    const std::vector<CustomDirConfig> pairs{pair("/Users/u/P", "/Volumes/E"), pair("/Users/u/Q", "/Volumes/F")};
    CustomDirConfig::saveConfigs(defaults, pairs);
    EXPECT_EQ(CustomDirConfig::loadSavedConfigs(defaults), pairs);
    // readSavedConfigs reports damage next to the list, while loadSavedConfigs throws on it. A
    // caller that has to carry on with damaged pairs needs the first.
    EXPECT_FALSE(CustomDirConfig::readSavedConfigs(defaults).isDamaged());
    // A pair that could not be read back is never written.
    CustomDirConfig shortID = pair("/Users/u/R", "/Volumes/E");
    shortID.id = "R";
    // One bad id refuses the whole save, although the first pair is valid. The list is checked
    // before anything is written, so no part of it reaches the defaults.
    EXPECT_THROW(CustomDirConfig::saveConfigs(defaults, {pairs[0], shortID}), std::invalid_argument);
    EXPECT_EQ(CustomDirConfig::loadSavedConfigs(defaults), pairs) << "the list stored before stays";
    defaults.set(CustomDirConfig::defaultsKey, plist::Value(int64_t{3}));
    EXPECT_TRUE(CustomDirConfig::readSavedConfigs(defaults).isDamaged()) << "a number is no list of pairs";

    UserDefaults unreadable(dir / "other.plist");
    unreadable.keepInMemoryOnly();
    EXPECT_TRUE(CustomDirConfig::readSavedConfigs(unreadable).isDamaged()) << "a domain kept in memory hides its pairs";
    // The pairs are valid this time; the save is refused because the list it would replace cannot
    // be seen. Hence a different exception from the one for a bad id.
    EXPECT_THROW(CustomDirConfig::saveConfigs(unreadable, pairs), CustomDirConfigsDamaged);
}

// A preferences file that cannot be parsed is set aside and the domain
// starts afresh: the pairs it held are unknown, not gone, as long as the
// copy set aside may hold them; nothing is written over them.
TEST(CustomDirConfig, APreferencesFileSetAsideAsDamagedLeavesItsPairsUnknown) {
    // One damaged preferences file: whether a pair was saved in it, how its bytes are spoiled, and
    // whether the pairs must then count as unknown.
    struct Case {
        const char* what;
        bool savedPairs;
        std::function<void(const std::string&)> garble;
        bool unknown;
    };
    const auto cutShort = [](const std::string& path) {
        const std::string bytes = test::readFile(path);
        test::writeFile(path, bytes.substr(0, bytes.size() - 12));
    };
    const std::vector<Case> cases = {
        {"cut short while a pair is saved", true, cutShort, true},
        {"overwritten in its middle while a pair is saved", true,
         [](const std::string& path) {
             std::string bytes = test::readFile(path);
             // Eight bytes replace eight in the middle, so the length stays the same here; the
             // prefix added below then spoils the start as well.
             bytes.replace(bytes.size() / 2, 8, "\x01garble\x02");
             test::writeFile(path, "<?xml" + bytes);
         },
         true},
        {"cut short with no pair ever saved", false, cutShort, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "d.plist";
        {
            // The inner block ends the life of this object before the file is garbled. The next
            // UserDefaults then has to read the damaged bytes from disk.
            UserDefaults before(path);
            // A setting besides the pairs, so that the case without a saved pair also has a file
            // to cut short.
            before.set("ExternalDrivePath", plist::Value(std::string("/Volumes/E")));
            if (c.savedPairs) CustomDirConfig::saveConfigs(before, {pair("/Users/u/P", "/Volumes/E")});
        }
        c.garble(path);
        UserDefaults defaults(path);
        const auto saved = CustomDirConfig::readSavedConfigs(defaults);
        // Constructing the defaults and reading the pairs is enough to set the file aside; nothing
        // has been saved since.
        ASSERT_EQ(::access((path + UserDefaults::damagedSuffix).c_str(), F_OK), 0) << "the file is set aside";
        EXPECT_TRUE(saved.configs.empty());
        EXPECT_EQ(saved.isDamaged(), c.unknown) << saved.damage.value_or("");
        if (!c.unknown) {
            // With no pair ever saved there is nothing to lose, so a damaged file does not block
            // the first save. The remaining expectations hold only for unknown pairs.
            EXPECT_NO_THROW(CustomDirConfig::saveConfigs(defaults, {pair("/Users/u/Q", "/Volumes/F")}));
            continue;
        }
        EXPECT_THROW(CustomDirConfig::loadSavedConfigs(defaults), CustomDirConfigsDamaged);
        // Without a list passed in, the saved one is read from the defaults. Answering false would
        // claim that the folder is in no pair, which cannot be known here, so the call throws.
        EXPECT_THROW(CustomDirConfig::matchesSavedConfig("/Users/u/P", std::nullopt, std::nullopt, defaults),
                     CustomDirConfigsDamaged);
        EXPECT_THROW(CustomDirConfig::saveConfigs(defaults, {pair("/Users/u/Q", "/Volumes/F")}), CustomDirConfigsDamaged);
        EXPECT_FALSE(defaults.object(CustomDirConfig::defaultsKey)) << "no list is written over the unknown one";
        // Another setting written since leaves the pairs as unknown as before.
        defaults.set("ExternalDrivePath", plist::Value(std::string("/Volumes/F")));
        // A new object on the same path shows that the doubt lasts beyond the instance that met
        // the damage, even after another setting was saved.
        EXPECT_TRUE(CustomDirConfig::readSavedConfigs(UserDefaults(path)).isDamaged());
    }
}

TEST(CustomDirConfig, DestinationKeepsTheLocalFolderName) {
    EXPECT_EQ(pair("/Users/u/Projects/", "/Volumes/Ext/Custom").externalDestinationPath(), "/Volumes/Ext/Custom/Projects");
    // Both sides are tidied before they are joined: "." goes, "a/.." cancels out and the double
    // slash becomes one. The last name left is Projects, which is appended to /Volumes/Ext/Custom.
    EXPECT_EQ(pair("/Users/u/./a/../Projects", "/Volumes/Ext//Custom/").externalDestinationPath(),
              "/Volumes/Ext/Custom/Projects");
}

TEST(CustomDirConfig, MatchesASavedPairByEitherSideAlsoThroughLinks) {
    TempDir dir;
    UserDefaults defaults(dir / "d.plist");
    test::shell("mkdir -p '" + dir / "home/Projects" + "' '" + dir / "ext" + "'");
    // The link stands for the parent folder, so it lies in the middle of the path being matched.
    // Resolving only the last component would miss it.
    ASSERT_EQ(::symlink((dir / "home").c_str(), (dir / "home-link").c_str()), 0);
    const std::vector<CustomDirConfig> saved{pair(dir / "home/Projects", dir / "ext")};
    // The saved pair owns home/Projects and ext/Projects. One matching side is enough, even if the
    // other differs, as rows one and three show. The last row shares only the base ext, which is
    // no match.
    struct Row {
        std::string local;
        std::optional<std::string> destination;
        bool expected;
    } rows[] = {
        {dir / "home/Projects/", dir / "elsewhere", true},
        {dir / "home-link/Projects", std::nullopt, true},
        {dir / "home/Other", dir / "ext/Projects", true},
        {dir / "home/Other", std::nullopt, false},
        {dir / "home/Other", dir / "ext/Other", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CustomDirConfig::matchesSavedConfig(r.local, r.destination, saved, defaults), r.expected) << r.local;
}

TEST(CustomDirEntry, SidesAreRowsThatOnlyALocalFolderMayMove) {
    const auto config = pair("/Users/u/Projects/", "/Volumes/Ext/Custom");
    const auto pending = CustomDirPair::pendingMigration(config);
    // Both sides come from one pair, so a suffix keeps their ids apart when they are listed
    // together.
    EXPECT_EQ(pending.local.id(), uuid + "-local");
    EXPECT_EQ(pending.external.id(), uuid + "-external");
    EXPECT_EQ(pending.local.url, "/Users/u/Projects");
    // The local side starts as "本地" (local) and the external one as "未找到" (not found). These are
    // fixed starting values; the paths here need not exist.
    EXPECT_EQ(pending.local.status, "本地");
    EXPECT_EQ(pending.external.url, "/Volumes/Ext/Custom/Projects");
    EXPECT_EQ(pending.external.status, "未找到");
    EXPECT_FALSE(pending.local.size || pending.local.linkedDestination || pending.external.linkedDestination);

    struct Row {
        const char* status;
        bool migratable;
    } rows[] = {{"本地", true}, {"已链接", false}, {"待接回", false}, {"已挂载", false}, {"目标冲突", false}};
    for (const auto& r : rows) {
        // The external side is used on purpose: with the status "本地" it counts as movable too, so
        // the status decides and not which side the row stands for.
        CustomDirEntry side = pending.external;
        side.status = r.status;
        side.size = "1 MB";
        side.sizeBytes = 1000000;
        side.linkedDestination = "/Users/u/Projects";
        const DataDirItem item = side.dataDirItem();
        EXPECT_EQ(item.isMigratable, r.migratable) << r.status;
        EXPECT_EQ(item.status, r.status);
        EXPECT_EQ(item.name, "Projects");
        EXPECT_EQ(item.path, "/Volumes/Ext/Custom/Projects");
        EXPECT_EQ(item.type, DataDirType::custom);
        EXPECT_EQ(item.priority, DataDirPriority::recommended);
        EXPECT_EQ(item.size, "1 MB");
        EXPECT_EQ(item.sizeBytes, 1000000);
        EXPECT_EQ(item.linkedDestination, "/Users/u/Projects");
        EXPECT_FALSE(item.associatedAppName || item.associatedBundleIdentifier || item.pathPolicy);
        EXPECT_FALSE(item.managesExternalSlotDirectory) << "the user chose the external folder";
    }
}

TEST(CustomDirStatus, DisplayTextsOfTheKeys) {
    English english;
    // The status key itself is not in the table. It is shown through the text "外置盘未连接", whose
    // translation is the one expected here.
    EXPECT_EQ(CustomDirStatus::localized("卷丢失"), "Drive not connected");
    EXPECT_EQ(CustomDirStatus::localized("已链接"), "Linked");
    // The table does translate this text, as "Not movable". It comes back unchanged because only
    // known status keys are looked up.
    EXPECT_EQ(CustomDirStatus::localized("不可迁移"), "不可迁移") << "no key of a side: unchanged, untranslated";
    EXPECT_EQ(CustomDirPair::pendingMigration(pair("/a/P", "/b")).local.dataDirItem().description, "Folder Migration");
    // Compared as a whole set, so a status added to or dropped from the mount group fails here.
    EXPECT_EQ(CustomDirStatus::mountStatuses(), (std::set<std::string>{"已挂载", "待挂载", "卷丢失", "等待解锁"}));
}

// A key given twice in one record names two folders; the parser would take
// the last. Which one the user saved cannot be told: the list is unreadable.
TEST(CustomDirConfig, ARecordWithAKeyGivenTwiceMakesTheListUnreadable) {
    const std::string twice = R"([{"id":")" + uuid +
                              R"(","localPath":"/Users/u/P","localPath":"/etc","externalBasePath":"/Volumes/E","createdAt":1}])";
    EXPECT_FALSE(CustomDirConfig::decodeList(twice));
    const std::string nested = R"([{"id":")" + uuid +
                               R"(","localPath":"/Users/u/P","externalBasePath":"/Volumes/E","createdAt":1,"extra":{"a":1,"a":2}}])";
    EXPECT_FALSE(CustomDirConfig::decodeList(nested)) << "also in a member the program does not read";
    // Keys have to be tracked for each object separately. One set for the whole record would
    // reject this list, because localPath appears in the record and again inside extra.
    const std::string apart = R"([{"id":")" + uuid +
                              R"(","localPath":"/Users/u/P","externalBasePath":"/Volumes/E","createdAt":1,"extra":{"localPath":1}}])";
    EXPECT_TRUE(CustomDirConfig::decodeList(apart)) << "the same key in two objects is no repetition";
}
