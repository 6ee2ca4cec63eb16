/*
 * Checks how volume passphrases are validated, remembered for a limited time, carried along by a
 * running session and stored in a keychain. The fixture puts an in-memory keychain in place of the
 * default one and drives the cache's clock from a variable, so expiry is reached by adding seconds
 * instead of waiting. A passphrase can come from three places here: the bound session, the cache
 * shared by the process, and the keychain. The shared cache outlives a single test, which is why
 * setup clears the common volume and teardown takes the clock out again.
 */
#include "core/jobs/DataTransferSession.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

namespace {

// The same UUID in two letter cases. Tests write under one spelling and read under the other, so
// both must lead to one entry.
const std::string U = "8E0B5D6C-4A1F-4C47-9E1C-2B7D3A5F9C10";
const std::string lowerU = "8e0b5d6c-4a1f-4c47-9e1c-2b7d3a5f9c10";

class Passphrases : public ::testing::Test {
protected:
    void SetUp() override {
        keychain::setDefaultStore(store);
        // The lambda captures the fixture, so the shared cache refers to this object until
        // TearDown sets an empty clock. Leaving it in place would let a later call read a
        // destroyed fixture.
        APFSVolumeEncryption::recentPassphrases().setClock([this] { return now; });
        APFSVolumeEncryption::forgetTransientPassphrase(U);
    }
    void TearDown() override {
        APFSVolumeEncryption::recentPassphrases().setClock({});
        keychain::setDefaultStore(nullptr);
    }
    double now = 10000;
    std::shared_ptr<keychain::InMemoryGenericPasswordStore> store =
        std::make_shared<keychain::InMemoryGenericPasswordStore>();
};

bool valid(const std::string& p) {
    try {
        APFSVolumeEncryption::validate(p);
        return true;
    } catch (const APFSVolumeEncryptionFailure&) {
        return false;
    }
}

}  // namespace

TEST(PassphraseRules, LengthAndForbiddenCharacters) {
    EXPECT_TRUE(valid(std::string(1024, 'a')));
    // The limit is inclusive and counted in bytes: 1024 pass, 1025 do not.
    EXPECT_FALSE(valid(std::string(1025, 'a')));
    std::string chinese;
    for (int i = 0; i < 400; ++i) chinese += "密";
    EXPECT_FALSE(valid(chinese)) << "400 Chinese characters are 1200 bytes";
    // The explicit length 3 keeps the NUL inside the string. Without it the constructor would stop
    // there and the loop would test a plain "a".
    for (std::string bad : {std::string(), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                            std::string("a\r\nb")})
        EXPECT_FALSE(valid(bad));
}

TEST_F(Passphrases, TheSharedCacheForgetsAfterThirtyMinutes) {
    APFSVolumeEncryption::rememberVerifiedPassphrase("pw", lowerU);
    // Stored at 10000, the entry is still there at 11799 and gone at 11800, when it is exactly
    // 1800 seconds old. The read in between does not renew it.
    now += 1799;
    EXPECT_EQ(APFSVolumeEncryption::recentPassphrases().value(U), "pw");
    now += 1;
    EXPECT_FALSE(APFSVolumeEncryption::recentPassphrases().value(U));
    EXPECT_TRUE(APFSVolumeEncryption::recentPassphrases().values().empty());
}

TEST_F(Passphrases, AnOperationKeepsWhatItSawToItsEnd) {
    APFSVolumeEncryption::rememberVerifiedPassphrase("pw", U);
    now += 600;
    // A session made now starts with what was verified recently.
    auto session = std::make_shared<DataTransferSession>();
    // This is 3000 seconds after the passphrase was remembered, so the shared entry has expired
    // while the session still holds its own.
    now += 2400;
    EXPECT_EQ(session->volumePassphrases()->entries.at(U), "pw");
    EXPECT_FALSE(APFSVolumeEncryption::recentPassphrases().value(U));
    {
        // Binding makes the session current for this block. The lookup can then answer from the
        // session what the shared cache has lost, and newly verified passphrases are recorded in
        // the session too.
        TaskBinding<std::shared_ptr<DataTransferSession>> scope(&TaskContext::session, session);
        EXPECT_EQ(APFSVolumeEncryption::reusablePassphrase(lowerU), "pw");
        const std::string other = "11111111-0000-4000-8000-000000000001";
        APFSVolumeEncryption::rememberVerifiedPassphrase("seen", other);
        EXPECT_EQ(session->volumePassphrases()->entries.at(other), "seen") << "what an operation verifies stays with it";
    }
    // The use renewed the shared entry.
    EXPECT_EQ(APFSVolumeEncryption::recentPassphrases().value(U), "pw");
    // A new operation without that use falls back to the keychain, which has nothing.
    now += 1800;
    // The renewal happened at 13000 and the clock now shows 14800, so the entry is 1800 seconds
    // old and a new session starts empty.
    auto later = std::make_shared<DataTransferSession>();
    EXPECT_TRUE(later->volumePassphrases()->entries.empty());
    TaskBinding<std::shared_ptr<DataTransferSession>> scope(&TaskContext::session, later);
    EXPECT_FALSE(APFSVolumeEncryption::reusablePassphrase(U));
}

TEST_F(Passphrases, SavingWritesOneItemPerVolumeAndReplacesIt) {
    APFSVolumeEncryption::save({"first", true}, lowerU);
    APFSVolumeEncryption::save({"second", true}, U);
    keychain::ItemQuery query{APFSVolumeEncryption::keychainService, U, false};
    ASSERT_TRUE(store->item(query));
    EXPECT_EQ(store->item(query)->first, "second");
    EXPECT_EQ(store->item(query)->second, "Moorwick 加密数据卷");
    EXPECT_EQ(store->count(), 1u);

    // Not saved: still reusable for 30 minutes.
    const std::string other = "11111111-0000-4000-8000-000000000001";
    // With false as the second member nothing reaches the keychain, and the lookup is answered
    // from memory.
    APFSVolumeEncryption::save({"transient", false}, other);
    EXPECT_EQ(store->count(), 1u);
    EXPECT_EQ(APFSVolumeEncryption::reusablePassphrase(other), "transient");
}

TEST_F(Passphrases, ALockedKeychainReadsAsNothingSavedAndAFailedWriteStops) {
    APFSVolumeEncryption::save({"pw", true}, U);
    store->setLocked(true);
    EXPECT_FALSE(APFSVolumeEncryption::savedPassphrase(U));
    store->setLocked(false);
    store->failWritesWith(keychain::status::io);
    try {
        APFSVolumeEncryption::save({"new", true}, U);
        FAIL();
    } catch (const APFSVolumeEncryptionFailure& e) {
        EXPECT_EQ(e.failureCase(), APFSVolumeEncryptionFailure::Case::keychain);
        EXPECT_EQ(e.keychainStatus(), keychain::status::io);
        EXPECT_EQ(std::string(e.what()).find("new"), std::string::npos);
    }
    // The failed keychain write does not undo the remembering: the cache holds "new" although "pw"
    // was there before.
    EXPECT_EQ(APFSVolumeEncryption::recentPassphrases().value(U), "new") << "the passphrase stays in memory";
    EXPECT_THROW(APFSVolumeEncryption::save({"", true}, U), APFSVolumeEncryptionFailure);
}

TEST_F(Passphrases, RemovingForgetsEverywhere) {
    APFSVolumeEncryption::save({"pw", true}, U);
    APFSVolumeEncryption::removeSavedPassphrase(lowerU);
    EXPECT_FALSE(APFSVolumeEncryption::savedPassphrase(U));
    EXPECT_FALSE(APFSVolumeEncryption::recentPassphrases().value(U));
    APFSVolumeEncryption::removeSavedPassphrase(U);  // a missing item is fine
}

TEST_F(Passphrases, AStoredItemThatIsNoTextIsAKeychainFailure) {
    keychain::ItemQuery query{APFSVolumeEncryption::keychainService, U, false};
    // Added straight to the store, past the checks of save. The bytes FF and FE cannot occur in
    // UTF-8 text.
    ASSERT_EQ(store->add(query, std::string("pw\xff\xfe", 4), "other"), keychain::status::success);
    try {
        APFSVolumeEncryption::savedPassphrase(U);
        FAIL() << "bytes that are no UTF-8 text came back as a passphrase";
    } catch (const APFSVolumeEncryptionFailure& e) {
        EXPECT_EQ(e.failureCase(), APFSVolumeEncryptionFailure::Case::keychain);
    }
    // The lookup passes this failure on, unlike a locked keychain, which savedPassphrase answers
    // with no value.
    EXPECT_THROW(APFSVolumeEncryption::reusablePassphrase(U), APFSVolumeEncryptionFailure);
    EXPECT_FALSE(APFSVolumeEncryption::recentPassphrases().value(U)) << "nothing unusable is remembered";
}
