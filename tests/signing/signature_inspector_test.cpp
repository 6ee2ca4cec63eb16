// What the inspection reads from a bundle's signature, signed by the world's
// signing tool: ad hoc, by a developer with entitlements, unsigned, damaged.
#include "signing/SignatureInspector.hpp"

#include "platform/codesigning/CodeSigningStatus.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace moorwick::signing {
namespace {

// Only the identifier is set; the other fields of the spec keep their defaults.
test::BundleSpec specOf(const std::string& identifier) {
    test::BundleSpec spec;
    spec.identifier = identifier;
    return spec;
}

using test::TempDir;
using Kind = SignatureSandboxStatus::Kind;

// Both conditions are needed. A machine that merely has a codesign at this path, without the
// variable, skips the tests that sign.
bool haveTool() { return std::getenv("MOORWICK_SANDBOX") && ::access("/usr/bin/codesign", X_OK) == 0; }

// Each bundle gets the same identifier, so differences between two inspections come from how the
// bundles were signed, not from what they are.
std::string bundleIn(const TempDir& dir, const std::string& name) {
    const std::string app = dir / name;
    test::makeBundle(app, specOf("com.example.inspected"));
    return app;
}

// The arguments pass through a shell, so callers put quotes around paths and identity names. Error
// output is dropped; a result of 0 means the signing succeeded.
int codesign(const std::string& arguments) { return test::shell("/usr/bin/codesign " + arguments + " 2>/dev/null"); }

// Returns the code of the thrown Error, or 0 when the inspection succeeds. The domain and the path
// in the user info are checked on the way, so each use covers them as well.
int statusOf(const std::string& bundle) {
    try {
        SignatureInspector::inspect(bundle);
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "NSOSStatusErrorDomain");
        EXPECT_EQ(error.userInfo().at(user_info_key::filePath), bundle);
        return error.code();
    }
    return 0;
}

TEST(SignatureInspector, DeveloperSignatureWithEntitlementsNamesTheDeveloperAndTheGroups) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    TempDir dir;
    const auto app = bundleIn(dir, "Team.app");
    // One application group carries the team prefix and the other does not. Both must come back
    // exactly as written and in this order, apart from the keychain group.
    test::writePlist(dir / "entitlements.plist",
                     plist::Value(plist::Dictionary{
                         {"com.apple.security.app-sandbox", plist::Value(true)},
                         {"com.apple.security.application-groups",
                          plist::Value(plist::Array{plist::Value("MWTEST0001.group.one"), plist::Value("group.two")})},
                         {"keychain-access-groups", plist::Value(plist::Array{plist::Value("MWTEST0001.keys")})},
                     }));
    // The slash operator binds tighter than plus, so the path of the plist is joined before it is
    // put into the command.
    ASSERT_EQ(codesign("--force --sign 'Developer ID Application: Moorwick Test Developer' --entitlements '" +
                       dir / "entitlements.plist" + "' '" + app + "'"),
              0);

    const auto inspection = SignatureInspector::inspect(app);
    EXPECT_FALSE(inspection.isAdHoc);
    EXPECT_EQ(inspection.sandboxStatus.kind, Kind::sandboxed);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(inspection.codeDirectoryHash);
    // 40 characters are 20 bytes in hexadecimal; the SHA-256 of the certificate below has 32 bytes
    // and therefore 64 characters.
    EXPECT_EQ(inspection.codeDirectoryHash->size(), 40u);
    ASSERT_TRUE(inspection.developerIdentity);
    EXPECT_EQ(inspection.developerIdentity->teamIdentifier, "MWTEST0001");
    // The team in parentheses comes from the certificate: the name passed to the signing tool
    // above did not contain it.
    EXPECT_EQ(inspection.developerIdentity->authority, "Developer ID Application: Moorwick Test Developer (MWTEST0001)");
    EXPECT_EQ(inspection.developerIdentity->certificateSHA256.size(), 64u);
    EXPECT_NE(inspection.developerIdentity->designatedRequirement.find("com.example.inspected"), std::string::npos);
    EXPECT_EQ(inspection.applicationGroups, (std::vector<std::string>{"MWTEST0001.group.one", "group.two"}));
    EXPECT_EQ(inspection.keychainAccessGroups, std::vector<std::string>{"MWTEST0001.keys"});

    // The other team's certificate is another developer.
    const auto other = bundleIn(dir, "Other.app");
    // Signed without an entitlements file, which is why the sandbox status and the groups below
    // differ from the first bundle.
    ASSERT_EQ(codesign("--force --sign 'Developer ID Application: Second Test Developer' '" + other + "'"), 0);
    const auto second = SignatureInspector::inspect(other);
    ASSERT_TRUE(second.developerIdentity);
    EXPECT_EQ(second.developerIdentity->teamIdentifier, "MWTEST0002");
    // The bundle identifier is the same in both, so the certificate hash is what tells the two
    // developers apart besides the team.
    EXPECT_NE(second.developerIdentity->certificateSHA256, inspection.developerIdentity->certificateSHA256);
    EXPECT_EQ(second.sandboxStatus.kind, Kind::notSandboxed);
    EXPECT_TRUE(second.applicationGroups.empty());
}

TEST(SignatureInspector, AdHocAndUnsignedCarryNoDeveloper) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    TempDir dir;
    const auto unsignedApp = bundleIn(dir, "Unsigned.app");
    const auto plain = SignatureInspector::inspect(unsignedApp);
    // A missing signature is an ordinary result with its own kind, not an error. It is also
    // distinct from ad hoc, which is a signature without a certificate.
    EXPECT_EQ(plain.sandboxStatus.kind, Kind::unsignedCode);
    EXPECT_FALSE(plain.isAdHoc);
    EXPECT_FALSE(plain.developerIdentity);
    EXPECT_FALSE(plain.codeDirectoryHash);

    const auto adhoc = bundleIn(dir, "AdHoc.app");
    // The dash as identity asks codesign for an ad hoc signature. It produces a code directory,
    // hence a hash, but names no developer.
    ASSERT_EQ(codesign("--force --sign - '" + adhoc + "'"), 0);
    const auto inspection = SignatureInspector::inspect(adhoc);
    EXPECT_TRUE(inspection.isAdHoc);
    EXPECT_FALSE(inspection.developerIdentity);
    EXPECT_TRUE(inspection.codeDirectoryHash);
    EXPECT_EQ(inspection.sandboxStatus.kind, Kind::notSandboxed);
}

TEST(SignatureInspector, UnreadableSignaturesThrowTheStatusWithThePath) {
    TempDir dir;
    // Comes before the skip because a bundle that does not exist needs no signing tool.
    EXPECT_EQ(statusOf(dir / "Missing.app"), codesigning::status::staticCodeNotFound);
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    const auto app = bundleIn(dir, "Damaged.app");
    ASSERT_EQ(codesign("--force --sign - '" + app + "'"), 0);
    // The resource seal is overwritten after signing, so the signature is present but no longer
    // verifies. That must throw, not be reported as unsigned.
    test::writeFile(app + "/Contents/_CodeSignature/CodeResources", "not a seal");
    EXPECT_EQ(statusOf(app), codesigning::status::signatureFailed);

    // A status that has no text of its own falls back to a general message, while a known status
    // below takes the text of statusMessage.
    const auto described = SignatureInspector::securityError(-1, app);
    EXPECT_EQ(described.sourceText(), "无法读取应用签名") << "a status without a message of its own";
    EXPECT_EQ(SignatureInspector::securityError(codesigning::status::signatureFailed, app).sourceText(),
              codesigning::statusMessage(codesigning::status::signatureFailed));
}

}  // namespace
}  // namespace moorwick::signing
