// What the window learns about an application before it re-signs it: the real
// bundle behind a portal, whether it is sandboxed, a signature that cannot be
// read as a reason for the user, the confirmation's paragraphs, and targets
// that compare equal only while the application is unchanged. Signed by the
// world's signing tool.
#include "signing/DataMigrationWorkflow.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/codesigning/CodeSigningStatus.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/signing/SigningFixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace moorwick::test {
namespace {

namespace workflow = signing::DataMigrationWorkflow;

bool haveTool() { return std::getenv("MOORWICK_SANDBOX") && ::access("/usr/bin/codesign", X_OK) == 0; }

// A folder of the test's own below the home folder, made afresh.
std::string freshFolder(const std::string& name) {
    const std::string root = homeFolder() + "/signing-tests/workflow-" + name;
    shell("rm -rf '" + root + "'");
    makeDirectories(root);
    return root;
}

// Signs `bundle` for the test developer with these entitlements.
void signWithEntitlements(const std::string& bundle, const std::string& folder, const plist::Dictionary& entitlements) {
    const std::string file = folder + "/entitlements.plist";
    writePlist(file, plist::Value(entitlements));
    ASSERT_EQ(shell("/usr/bin/codesign --force --sign 'Developer ID Application: Moorwick Test Developer' "
                    "--entitlements '" + file + "' '" + bundle + "' >/dev/null 2>&1"),
              0);
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

template <typename F>
std::optional<std::string> inspectionFailure(F&& f) {
    try {
        f();
    } catch (const workflow::InspectionFailure& e) {
        EXPECT_EQ(e.errorDescription(), e.reason()) << "the reason is the text shown";
        return e.reason();
    }
    return std::nullopt;
}

}  // namespace

TEST(DataMigrationWorkflow, TheTargetIsTheRealBundleWithItsSandboxState) {
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";
    const std::string root = freshFolder("targets");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> sign;
        bool sandboxed;
    };
    const std::vector<Case> cases = {
        {"unsigned", [](const std::string&) {}, false},
        {"ad hoc", [](const std::string& app) { signBundle(app, "-"); }, false},
        {"sandboxed",
         [&](const std::string& app) {
             signWithEntitlements(app, root, {{"com.apple.security.app-sandbox", plist::Value(true)}});
         },
         true},
        {"sandbox entitlement off",
         [&](const std::string& app) {
             signWithEntitlements(app, root, {{"com.apple.security.app-sandbox", plist::Value(false)}});
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string app = root + "/Apps" + std::to_string(n++) + "/Sample.app";
        makeSample(app, "com.example.workflow", "1.0", "100", "");
        c.sign(app);
        const auto target = workflow::signingTarget(app);
        EXPECT_EQ(target.url, app);
        EXPECT_EQ(target.isSandboxed, c.sandboxed);
        ASSERT_TRUE(target.identity);
        EXPECT_TRUE(target.identity->matchesFilesystemObject(DataPathIdentity::capture(app)));
        EXPECT_EQ(target.fingerprint, std::optional(SignatureSnapshot::fingerprint(app)));
        EXPECT_EQ(target.temporarySpaceRequirement.parentPath, root + "/Apps" + std::to_string(n - 1));
        EXPECT_GE(target.temporarySpaceRequirement.logicalSourceBytes, 6 * 48 * 1024);
        EXPECT_GE(target.temporarySpaceRequirement.requiredAdditionalBytes,
                  target.temporarySpaceRequirement.logicalSourceBytes);
    }

    // A portal in the applications folder leads to the bundle on the drive:
    // the target is that bundle, with its own state and space.
    const std::string real = root + "/External/Apps/Sample.app";
    makeSample(real, "com.example.workflow", "1.0", "100", "");
    signWithEntitlements(real, root, {{"com.apple.security.app-sandbox", plist::Value(true)}});
    const std::string portal = root + "/Applications/Sample.app";
    makeStubPortal(portal, real, "com.example.workflow.portal", "com.example.workflow");
    const auto throughPortal = workflow::signingTarget(portal);
    EXPECT_EQ(throughPortal.url, real);
    EXPECT_TRUE(throughPortal.isSandboxed);
    EXPECT_EQ(throughPortal.temporarySpaceRequirement.parentPath, root + "/External/Apps");
    EXPECT_EQ(throughPortal, workflow::signingTarget(real)) << "the same target either way";
    // A path that is not yet standardized names the same bundle.
    EXPECT_EQ(workflow::signingTarget(root + "/External/Apps/../Apps/Sample.app/").url, real);
}

TEST(DataMigrationWorkflow, WhatCannotBeInspectedFailsWithAReasonForTheUser) {
    const std::string root = freshFolder("failures");
    // No application there at all: the signer's own error, unchanged.
    try {
        workflow::signingTarget(root + "/Missing.app");
        ADD_FAILURE() << "a missing application was inspected";
    } catch (const workflow::InspectionFailure&) {
        ADD_FAILURE() << "resolving the application is not the inspection";
    } catch (const SigningError& e) {
        EXPECT_EQ(e.errorCase(), SigningCase::applicationUnavailable);
    }
    if (!haveTool()) GTEST_SKIP() << "needs the world's signing tool";

    // A seal that cannot be read: the inspector's own description is the reason.
    const std::string damaged = root + "/Damaged.app";
    makeSample(damaged, "com.example.damaged", "1.0", "100", "-");
    writeFile(damaged + "/Contents/_CodeSignature/CodeResources", "not a seal");
    EXPECT_EQ(inspectionFailure([&] { workflow::signingTarget(damaged); }),
              localizedDescription(
                  signing::SignatureInspector::securityError(codesigning::status::signatureFailed, damaged)));

    // Claims that cannot be read: the sandbox state is unavailable, and its
    // own reason is what the user reads.
    struct Case {
        const char* what;
        plist::Dictionary entitlements;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a sandbox entitlement that is no Boolean",
         {{"com.apple.security.app-sandbox", plist::Value("yes")}},
         "com.apple.security.app-sandbox is not a Boolean"},
        {"groups that are no list",
         {{"com.apple.security.app-sandbox", plist::Value(true)},
          {"com.apple.security.application-groups", plist::Value("group.one")}},
         "entitlement groups are malformed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string app = root + "/Claims" + std::to_string(n++) + ".app";
        makeSample(app, "com.example.claims", "1.0", "100", "");
        signWithEntitlements(app, root, c.entitlements);
        ASSERT_EQ(signing::SignatureInspector::inspect(app).sandboxStatus.kind, SignatureSandboxStatus::Kind::unavailable);
        EXPECT_EQ(inspectionFailure([&] { workflow::signingTarget(app); }), std::optional<std::string>(c.reason));
    }
}

TEST(DataMigrationWorkflow, TheConfirmationNamesTheBundleThePlaceAndTheRiskInItsParagraphs) {
    workflow::SigningTarget target;
    target.url = "/Applications/Some Editor.app";
    target.temporarySpaceRequirement = {"/Applications", 1234567, 2500000};
    const std::string size = LocalizedByteCountFormatter::string(2500000);
    const std::string keychain = localized("签名通过不代表应用能够启动，钥匙串或其他系统授权也可能改变。");
    const std::string sandbox = localized(
        "这会更换开发者签名，并可能改变沙盒、应用组和钥匙串访问；签名通过不代表应用能够启动或访问原数据。");
    ASSERT_NE(keychain, sandbox);

    for (const bool sandboxed : {false, true}) {
        SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
        target.isSandboxed = sandboxed;
        const std::string text = target.confirmationMessage();
        // One line break after the first paragraph, a blank line before each of the others.
        const auto blocks = split(text, "\n\n");
        ASSERT_EQ(blocks.size(), 3u) << text;
        const auto opening = split(blocks[0], "\n");
        ASSERT_EQ(opening.size(), 2u) << blocks[0];
        EXPECT_EQ(opening[0], localizedFormat("将重签「%@」。Moorwick 会自动保留仍有恢复价值的官方原包，并在确认恢复官方状态后清理。"
                                              "你可以在应用上使用“恢复原始签名”。",
                                              {"Some Editor.app"}));
        EXPECT_NE(opening[0].find("Some Editor.app"), std::string::npos) << "the bundle's file name, not its path";
        EXPECT_EQ(opening[0].find("/Applications"), std::string::npos);
        EXPECT_EQ(opening[1], localized("原包将自动保存到外盘的 Moorwick Backups 文件夹。"));
        EXPECT_EQ(blocks[1], localizedFormat("临时位置：%@\n预计额外空间：%@（按完整复制预留）。", {"/Applications", size}));
        EXPECT_NE(blocks[1].find(size), std::string::npos) << "the extra bytes, not the source's size";
        EXPECT_EQ(blocks[2], sandboxed ? sandbox : keychain) << "the closing sentence";
    }
}

TEST(DataMigrationWorkflow, TargetsAreEqualOnlyWhileTheApplicationIsUnchanged) {
    const std::string root = freshFolder("equality");
    const std::string app = root + "/Apps/Sample.app";
    makeSample(app, "com.example.equal", "1.0", "100", "");
    const auto first = workflow::signingTarget(app);
    const auto again = workflow::signingTarget(app);
    EXPECT_EQ(first, again) << "the same unchanged application";

    // The same bytes count, other content: only the fingerprint tells.
    writeFile(app + "/Contents/Resources/part0.dat", std::string(48 * 1024, 'z'));
    const auto changed = workflow::signingTarget(app);
    EXPECT_EQ(changed.identity, first.identity);
    EXPECT_EQ(changed.temporarySpaceRequirement, first.temporarySpaceRequirement);
    EXPECT_NE(changed.fingerprint, first.fingerprint);
    EXPECT_FALSE(changed == first);

    // Each field on its own makes a difference.
    struct Case {
        const char* what;
        std::function<void(workflow::SigningTarget&)> change;
    };
    const std::vector<Case> cases = {
        {"another bundle", [](auto& t) { t.url += "x"; }},
        {"the sandbox state", [](auto& t) { t.isSandboxed = !t.isSandboxed; }},
        {"no identity", [](auto& t) { t.identity.reset(); }},
        {"another inode", [](auto& t) { t.identity->inode = *t.identity->inode + 1; }},
        {"no fingerprint", [](auto& t) { t.fingerprint.reset(); }},
        {"another temporary folder", [](auto& t) { t.temporarySpaceRequirement.parentPath = "/tmp"; }},
        {"another source size", [](auto& t) { t.temporarySpaceRequirement.logicalSourceBytes += 1; }},
        {"another extra size", [](auto& t) { t.temporarySpaceRequirement.requiredAdditionalBytes += 1; }},
    };
    for (const auto& c : cases) {
        auto other = first;
        c.change(other);
        EXPECT_FALSE(other == first) << c.what;
    }
    auto bare = first, alsoBare = first;
    bare.identity.reset();
    bare.fingerprint.reset();
    alsoBare.identity.reset();
    alsoBare.fingerprint.reset();
    EXPECT_EQ(bare, alsoBare) << "absent in both";
}

}  // namespace moorwick::test
