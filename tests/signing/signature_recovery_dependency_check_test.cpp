// A restore is refused while data moved out of the application's containers
// would lose the identity it was moved for.
#include "signing/SignatureRecoveryDependencyCheck.hpp"

#include "core/signing/SigningError.hpp"
#include "platform/system/UserPaths.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace moorwick::signing {
namespace {

using test::TempDir;

// The refusal's payload (the folder concerned), or nullopt when the restore may go on.
std::optional<std::string> refusal(const SignatureRecoveryRequirements& requirements) {
    try {
        SignatureRecoveryDependencyCheck::requireSafeRestore(requirements);
    } catch (const moorwick::CodeSigningQueries::SigningError& error) {
        EXPECT_EQ(error.errorCase(), moorwick::CodeSigningQueries::SigningError::Case::restoreFailed);
        return error.payload();
    }
    return std::nullopt;
}

TEST(SignatureRecoveryDependencyCheck, OnlyLocalContainersLetTheRestoreGoOn) {
    SignatureRecoveryRequirements requirements;
    requirements.bundleIdentifier = "com.example.depending";
    requirements.applicationGroups = {"group.example.depending"};
    const std::string home = user_paths::home();
    const std::string container = home + "/Library/Containers/com.example.depending";
    const std::string group = home + "/Library/Group Containers/group.example.depending";

    EXPECT_EQ(refusal(requirements), std::nullopt) << "no containers at all";
    test::makeDirectories(container + "/Data/Documents");
    test::writeFile(container + "/Data/Documents/note.txt", "local");
    test::makeDirectories(group);
    EXPECT_EQ(refusal(requirements), std::nullopt) << "data that never moved";

    // The group's data moved elsewhere and left a link in its place.
    TempDir external;
    test::makeDirectories(external / "group");
    ASSERT_EQ(test::shell("rmdir '" + group + "'"), 0);
    ASSERT_EQ(::symlink((external / "group").c_str(), group.c_str()), 0);
    EXPECT_EQ(refusal(requirements), group);
    ASSERT_EQ(::unlink(group.c_str()), 0);

    // A group name that would reach outside its folder cannot be checked.
    requirements.applicationGroups = {"../Containers"};
    EXPECT_TRUE(refusal(requirements));
}

}  // namespace
}  // namespace moorwick::signing
