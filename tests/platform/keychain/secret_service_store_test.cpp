/*
 * Takes one password entry through add, refused second add, read, update and removal in the
 * session's keyring, each step relying on the state the one before left.
 */
#include "platform/keychain/GenericPasswordStore.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace moorwick::keychain;

// The real store, exercised when the session has a Secret Service.
TEST(SecretServiceStore, RoundTripWhenAServiceIsReachable) {
    auto store = secretServiceStore();
    // The process id keeps test processes running at once off each other's entry.
    ItemQuery query{"com.moorwick.encrypted-apfs-volume.test", "TEST-" + std::to_string(::getpid()), false};
    std::string secret;
    Status probe = store->copy(query, secret);
    if (probe == status::notAvailable || probe == status::io) GTEST_SKIP() << "no Secret Service in this session";
    ASSERT_EQ(probe, status::itemNotFound);
    Status added = store->add(query, "pass word", "Moorwick 加密数据卷");
    // A locked keyring may show only here, after the lookup has already answered itemNotFound.
    if (added == status::interactionNotAllowed) GTEST_SKIP() << "the session keyring is locked";
    ASSERT_EQ(added, status::success);
    // The refused add must not overwrite: the next read still finds "pass word", not "again".
    EXPECT_EQ(store->add(query, "again", "x"), status::duplicateItem);
    ASSERT_EQ(store->copy(query, secret), status::success);
    EXPECT_EQ(secret, "pass word");
    ASSERT_EQ(store->update(query, "changed", "x"), status::success);
    ASSERT_EQ(store->copy(query, secret), status::success);
    EXPECT_EQ(secret, "changed");
    EXPECT_EQ(store->remove(query), status::success);
    EXPECT_EQ(store->copy(query, secret), status::itemNotFound);
}
