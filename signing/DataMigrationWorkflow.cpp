#include "signing/DataMigrationWorkflow.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/signing/SignatureSnapshot.hpp"
#include "core/signing/SigningError.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "signing/SignatureInspector.hpp"

namespace moorwick::signing::DataMigrationWorkflow {

InspectionFailure::InspectionFailure(std::string reason)
    : Error(domain, 1, reason), reason_(std::move(reason)) {}

std::string SigningTarget::confirmationMessage() const {
    std::string text = localizedFormat(
        "将重签「%@」。Moorwick 会自动保留仍有恢复价值的官方原包，并在确认恢复官方状态后清理。你可以在应用上使用“恢复原始签名”。",
        {path_components::lastComponent(url)});
    text += "\n" + localized("原包将自动保存到外盘的 Moorwick Backups 文件夹。");
    text += "\n\n" + localizedFormat("临时位置：%@\n预计额外空间：%@（按完整复制预留）。",
                                     {temporarySpaceRequirement.parentPath,
                                      LocalizedByteCountFormatter::string(
                                          temporarySpaceRequirement.requiredAdditionalBytes)});
    text += "\n\n" + localized(isSandboxed
                                   ? "这会更换开发者签名，并可能改变沙盒、应用组和钥匙串访问；签名通过不代表应用能够启动或访问原数据。"
                                   : "签名通过不代表应用能够启动，钥匙串或其他系统授权也可能改变。");
    return text;
}

SigningTarget signingTarget(const std::string& appBundlePath) {
    const std::string resolved = moorwick::CodeSigningQueries::resolveAppPath(appBundlePath);
    SignatureInspection inspection;
    try {
        inspection = SignatureInspector::inspect(resolved);
    } catch (const Error& error) {
        throw InspectionFailure(localizedDescription(error));
    }
    SigningTarget target;
    switch (inspection.sandboxStatus.kind) {
    case SignatureSandboxStatus::Kind::sandboxed: target.isSandboxed = true; break;
    case SignatureSandboxStatus::Kind::notSandboxed:
    case SignatureSandboxStatus::Kind::unsignedCode: target.isSandboxed = false; break;
    case SignatureSandboxStatus::Kind::unavailable: throw InspectionFailure(inspection.sandboxStatus.reason);
    }
    target.identity = DataPathIdentity::capture(resolved);
    target.fingerprint = SignatureSnapshot::fingerprint(resolved);
    target.temporarySpaceRequirement = CodeSigner::temporarySpaceRequirement(resolved, std::nullopt);
    target.url = volume_facts::standardizedPath(resolved);
    return target;
}

}  // namespace moorwick::signing::DataMigrationWorkflow
