// The one writer of the saved custom pairs: every change starts from the
// stored list, ends with one save that publishes it, and a stored value
// that cannot be read is never replaced.
#include "data/custom/CustomDirConfigStore.hpp"
#include "data/custom/CustomDirValidator.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace moorwick;
using namespace moorwick::test;

namespace {

namespace fs = std::filesystem;

// The members are initialised in the order they are declared, so dir has to stay first: the other
// three build their paths from it.
struct Fixture {
    TempDir dir;
    std::string home = dir / "Home";
    std::string external = dir / "Ext";
    UserDefaults defaults{dir / "prefs.plist"};
    Fixture() {
        for (const char* name : {"Projects", "Music Library", "Notes"}) fs::create_directories(home + "/" + name);
        fs::create_directories(external);
    }
    // The pairs made here share one external base and have no carrier, so a carrier seen later was
    // set by updateCarrier.
    CustomDirConfig pair(const std::string& id, const std::string& folder) const {
        return {id, home + "/" + folder, external, 0, std::nullopt};
    }
    // Reads the raw value from the defaults without going through a store, so a test sees what is
    // really saved. An absent key, a value of another type and real data give three different
    // answers.
    std::string stored() const {
        auto value = defaults.object(CustomDirConfig::defaultsKey);
        if (!value) return "(none)";
        const auto* data = value->dataValue();
        return data ? std::string(data->begin(), data->end()) : "(not data)";
    }
};

TEST(CustomDirConfigStore, ChangesStartFromTheStoredListAndPublishEachSave) {
    Fixture f;
    CustomDirConfigStore store(f.defaults);
    int published = 0;
    store.addObserver([&] { ++published; });
    store.insert(f.pair("A0000000-0000-4000-8000-000000000001", "Projects"), f.home);
    store.insert(f.pair("A0000000-0000-4000-8000-000000000002", "Notes"), f.home);
    ASSERT_EQ(store.configs().size(), 2u);
    EXPECT_EQ(store.configs()[1].localPath, f.home + "/Notes") << "pairs keep the order they were added in";
    EXPECT_EQ(published, 2);

    // Another store of the same defaults knows both: a change reads the stored list, not the shown one.
    CustomDirConfigStore other(f.defaults);
    // The id is new and only the folder repeats, so the refusal comes from the folder. This store
    // made neither of the earlier inserts itself.
    EXPECT_THROW(other.insert(f.pair("A0000000-0000-4000-8000-000000000003", "Projects"), f.home),
                 CustomDirValidationError)
        << "a folder already paired";
    EXPECT_EQ(other.configs().size(), 2u);

    // The carrier is written only when it changes; an unknown id changes nothing.
    store.updateCarrier(CustomDirConfig::Carrier::volume, "a0000000-0000-4000-8000-000000000002");
    EXPECT_EQ(store.configs()[1].carrier, CustomDirConfig::Carrier::volume) << "ids in any letter case";
    // Two inserts and one changed carrier make three saves, and observers hear of each save once.
    EXPECT_EQ(published, 3);
    store.updateCarrier(CustomDirConfig::Carrier::volume, "A0000000-0000-4000-8000-000000000002");
    store.updateCarrier(CustomDirConfig::Carrier::link, "not saved");
    // Neither call saved: the first asks for the carrier the pair already has, the second names an
    // id that is not in the list. The count therefore stays at 3.
    EXPECT_EQ(published, 3);

    // Removing an unknown id rewrites the unchanged list; removing one keeps the others' order.
    store.remove("not saved");
    EXPECT_EQ(store.configs().size(), 2u);
    store.remove("A0000000-0000-4000-8000-000000000001");
    ASSERT_EQ(store.configs().size(), 1u);
    EXPECT_EQ(store.configs()[0].localPath, f.home + "/Notes");
    store.remove("A0000000-0000-4000-8000-000000000002");
    // Removing the last pair stores an empty list and leaves the key in place; a deleted key would
    // read "(none)" here.
    EXPECT_EQ(f.stored(), "[]");
}

TEST(CustomDirConfigStore, AValueItCannotReadIsNeverReplaced) {
    // One way of spoiling the stored value. The function writes to the defaults directly, since
    // the store itself would not save such a value, and the label names the case when an
    // expectation fails.
    struct Damage {
        const char* what;
        std::function<void(UserDefaults&)> spoil;
    } damages[] = {
        {"a carrier that is neither link nor volume",
         [](UserDefaults& d) {
             // The other members are well formed, so the carrier alone makes this record
             // unreadable. An unknown carrier is not treated as an absent one.
             const std::string json =
                 R"([{"id":"A0000000-0000-4000-8000-000000000009","localPath":"/x","externalBasePath":"/y","createdAt":0,"carrier":"cable"}])";
             d.set(CustomDirConfig::defaultsKey, plist::Value(plist::Data(json.begin(), json.end())));
         }},
        {"a record without its local path",
         [](UserDefaults& d) {
             const std::string json = R"([{"id":"A0000000-0000-4000-8000-000000000009","externalBasePath":"/y","createdAt":0}])";
             d.set(CustomDirConfig::defaultsKey, plist::Value(plist::Data(json.begin(), json.end())));
         }},
        {"an id that is no UUID",
         [](UserDefaults& d) {
             const std::string json = R"([{"id":"A","localPath":"/x","externalBasePath":"/y","createdAt":0}])";
             d.set(CustomDirConfig::defaultsKey, plist::Value(plist::Data(json.begin(), json.end())));
         }},
        {"a number instead of a list", [](UserDefaults& d) { d.set(CustomDirConfig::defaultsKey, plist::Value(int64_t(7))); }},
    };
    for (const auto& damage : damages) {
        // A fresh fixture for each case keeps the damage of one from reaching the next.
        Fixture f;
        damage.spoil(f.defaults);
        // Taken before the store is constructed, so a rewrite during loading would show up as well
        // as one made by a later change.
        const std::string before = f.stored();
        CustomDirConfigStore store(f.defaults);
        EXPECT_TRUE(store.configs().empty()) << damage.what;
        // An empty list alone would look like a user without pairs; damage() is what tells the two
        // apart.
        EXPECT_TRUE(store.damage()) << damage.what;
        int published = 0;
        store.addObserver([&] { ++published; });
        // The first test inserts this same pair into a fresh fixture without trouble, so what
        // fails here is the unreadable list and not the pair.
        EXPECT_THROW(store.insert(f.pair("A0000000-0000-4000-8000-000000000001", "Projects"), f.home),
                     CustomDirConfigStoreFailure)
            << damage.what;
        EXPECT_THROW(store.remove("A"), CustomDirConfigStoreFailure) << damage.what;
        // In a readable list an unknown id is passed over quietly, as "not saved" was in the test
        // above. Here the call throws, because without the list nobody can say whether the id is
        // known.
        EXPECT_THROW(store.updateCarrier(CustomDirConfig::Carrier::link, "A"), CustomDirConfigStoreFailure) << damage.what;
        EXPECT_EQ(f.stored(), before) << damage.what << ": the stored pairs are left as they were";
        EXPECT_EQ(published, 0) << damage.what;
        // EXPECT_THROW does not hand over the exception, so the call is made again to look at its
        // text. That it throws at all is already checked above.
        try {
            store.remove("A");
        } catch (const CustomDirConfigStoreFailure& failure) {
            // The text tells the user that the saved folder pairs cannot be read and that nothing
            // was changed, so that the locations recorded in them are not lost.
            EXPECT_EQ(failure.sourceText(), "已保存的目录配对无法读取，为免丢失其中记录的位置，本次未做更改。");
        }
    }
}

}  // namespace
