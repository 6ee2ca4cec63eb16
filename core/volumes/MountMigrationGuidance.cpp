/*
 * Turns the outcome of the preflight into the contents of the confirmation sheet. The texts that
 * several outcomes share are made first, then the branch for the outcome fills in the rest and
 * picks the buttons. Only the ready and encrypted outcomes mark the sheet as ready and offer the
 * migration; the others offer ways to choose, recheck or read on. The Chinese literals are the
 * keys given to the localization functions, so rewording one also changes the key that is looked
 * up.
 */
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/OneLineText.hpp"
#include "core/volumes/MountMigrationPreflight.hpp"
#include "core/volumes/OwnershipStorageAdvisory.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace moorwick {
namespace {

using Kind = MountMigrationPreflight::Outcome::Kind;
using Action = MountMigrationGuidance::Action;

std::string localizedText(const std::string& key, const std::vector<std::string>& arguments = {}) {
    return arguments.empty() ? localized(key) : localizedFormat(key, arguments);
}

// The title is passed as a key and localized here. A caller that localized it first would have the
// translation looked up as a key.
Action localizedAction(Action::Kind kind, const std::string& title, bool primary) {
    Action a;
    a.kind = kind;
    a.title = localizedText(title);
    a.isPrimary = primary;
    return a;
}

}  // namespace

// Under "/Volumes" the name is that of the mounted volume, however deep the path goes:
// "/Volumes/Disk/Apps" gives "Disk". Any other path, and "/Volumes" itself, gives its own last
// component, so "/Users/Shared/Store" is shown as "Store".
std::string MountMigrationGuidance::driveName(const std::string& path) {
    std::string standardized = volume_facts::standardizedPath(path);
    // The root takes index 0, so index 1 is the first folder and index 2 the volume. Splitting at
    // slashes yields empty parts for the leading slash, and these are dropped to keep the
    // positions right.
    std::vector<std::string> components{"/"};
    std::stringstream in(standardized);
    for (std::string part; std::getline(in, part, '/');)
        if (!part.empty()) components.push_back(part);
    if (components.size() > 2 && components[1] == "Volumes") return oneLineText(components[2]);
    return oneLineText(path_components::lastComponent(path));
}

MountMigrationGuidance MountMigrationGuidance::make(const MountMigrationPreflight::Outcome& outcome,
                                                    const std::string& appName,
                                                    const std::optional<std::string>& dataSize,
                                                    const std::string& sourcePath,
                                                    const std::optional<std::string>& destinationPath) {
    // The name stays empty without a destination; the sheet that asks for a first choice does not
    // use it.
    std::string drive = destinationPath ? driveName(*destinationPath) : "";
    std::string detailLines = localizedText("数据目录：%@\n外部存储：%@", {sourcePath, destinationPath.value_or("—")});
    std::string keep = localizedText("保留现状：「%@」的数据继续留在本机，一切照旧，以后随时可以再迁移", {appName});
    MountMigrationGuidance g;
    g.cancelTitle = localizedText("取消");
    // Each kind has its own branch and there is no default, so a compiler that checks enum
    // switches can point out a kind added later.
    switch (outcome.kind) {
        case Kind::ready:
            g.title = localizedText("迁移「%@」的数据", {appName});
            g.icon = "externaldrive.fill.badge.plus";
            g.isReady = true;
            g.intro = localizedText("将「%@」的数据迁移到外部存储「%@」，保留原始签名。应用继续使用原来的数据位置。", {appName, drive});
            g.detail = detailLines + "\n" + localizedText("挂载迁移") + " · APFS";
            // The freed space is mentioned only when the caller could supply a size.
            if (dataSize) g.bullets.push_back({"internaldrive", localizedText("本机将释放约 %@ 空间", {*dataSize})});
            g.bullets.push_back({"checkmark.shield", localizedText("不会抹掉或重新分区外部存储，盘上现有文件保持不变")});
            g.bullets.push_back(
                {"eye.slash", localizedText("新建的数据卷与盘上其他内容共享剩余空间，平时不会出现在 Finder 边栏和桌面")});
            g.bullets.push_back(
                {"hand.raised", localizedText("迁移后第一次打开「%@」时，系统会询问是否允许访问可移动宗卷，请点「允许」", {appName})});
            g.bullets.push_back({"cable.connector",
                                 localizedText("使用「%@」前先连接这块外部存储。未连接时应用可能无法访问数据，连接后 Moorwick "
                                      "会尝试重新挂载。",
                                      {appName})});
            // The preflight reports encryption before it reports ready, so with its outcomes this
            // warning appears only for a volume that was read as unencrypted.
            g.bullets.push_back({"lock.open", localizedText("这块外部存储没有加密：盘丢失时，别人可以读取迁移过去的数据")});
            g.actions = {localizedAction(Action::Kind::migrate, "迁移数据", true)};
            break;
        case Kind::notAPFS: {
            // The same name fills the title and the conversion advice, and a missing or blank type
            // gets a general word in both.
            std::string name = filesystemDisplayName(outcome.filesystem).value_or(localizedText("未知格式"));
            g.title = localizedText("这块外部存储是 %@ 格式", {name});
            g.icon = "info.circle";
            g.intro = OwnershipStorageAdvisory::refusesLinkedDataFolders(outcome.filesystem.value_or(""))
                          ? localizedText("沙盒应用的数据只能迁移到 APFS 格式的外部存储。这种格式也无法保存数据目录的文件权限、所有者和扩展属性，"
                                          "其他数据目录同样不能迁移到这里；应用本体照常可以迁移到这里。")
                          : localizedText("沙盒应用的数据只能迁移到 APFS 格式的外部存储。你不需要为此改动这块盘：应用本体和其他数据目录照常可以迁移到这里。");
            g.detail = detailLines;
            // The type is lowered and matched by its beginning, so that variants of HFS get the
            // advice on lossless conversion too: "HFSX" becomes "hfsx" and matches, although its
            // display name is not "HFS+". Other types are told to back up and erase, or to add an
            // APFS partition.
            std::string reported = outcome.filesystem.value_or("");
            std::transform(reported.begin(), reported.end(), reported.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::string conversion =
                reported.rfind("hfs", 0) == 0
                    ? localizedText("想把这块盘改成 APFS：Mac OS 扩展（HFS+）可以用「磁盘工具」无损转换为 APFS，转换前请先备份")
                    : localizedText("想把这块盘改成 APFS：macOS 不能无损转换 %@，需要先备份再抹掉，或在未分配的空间上新建 APFS "
                           "分区，步骤见准备方法",
                           {name});
            g.bullets = {{"checkmark.circle", keep},
                         {"externaldrive", localizedText("改用另一块 APFS 格式的外部存储，或这块盘上已有的 APFS 分区")},
                         {"arrow.triangle.2.circlepath", conversion}};
            Action guide = localizedAction(Action::Kind::openGuide, "查看准备方法", false);
            guide.guidePage = "storage-guide";
            guide.guideAnchor = "prepare-apfs";
            g.actions = {localizedAction(Action::Kind::chooseDestination, "选择其他位置", false), guide};
            // Replaces the general cancel title set above, since leaving the data where it is
            // counts as one of the choices listed in this sheet.
            g.cancelTitle = localizedText("保留现状");
            break;
        }
        case Kind::insufficientSpace:
            g.title = localizedText("外部存储空间不足");
            g.icon = "externaldrive.badge.minus";
            // The arguments must keep the order of the placeholders: application, required space,
            // drive, free space. The required figure already includes the preflight's headroom and
            // is therefore larger than the data itself. The preflight supplies the free space with
            // this outcome, so the zero only covers an outcome built without it.
            g.intro = localizedText("迁移「%@」的数据需要约 %@ 可用空间，外部存储「%@」目前只有 %@。清理出空间或改选其他位置后再试；没有做任何改动。",
                           {appName, LocalizedByteCountFormatter::string(outcome.requiredBytes, byte_units::all), drive,
                            LocalizedByteCountFormatter::string(outcome.availableBytes.value_or(0), byte_units::all)});
            g.detail = detailLines;
            g.actions = {localizedAction(Action::Kind::recheck, "重新检查", false),
                         localizedAction(Action::Kind::chooseDestination, "选择其他位置", false)};
            break;
        // There is no destination to show yet, so the detail stays unset, and choosing one is the
        // only and primary action.
        case Kind::noDestination:
            g.title = localizedText("先选择外部存储");
            g.icon = "externaldrive";
            g.intro = localizedText("挂载迁移会把「%@」的数据放到你选择的外部存储上。选好位置之前，不会改动任何东西。", {appName});
            g.actions = {localizedAction(Action::Kind::chooseDestination, "选择外部存储", true)};
            break;
        case Kind::destinationUnavailable:
            g.title = localizedText("外部存储未连接");
            g.icon = "externaldrive.badge.xmark";
            g.intro = localizedText("读不到当前选择的外部存储「%@」，它可能没有连接或已被推出。连接后点「重新检查」；没有做任何改动。",
                           {drive});
            g.detail = detailLines;
            // Rechecking is the primary button here, unlike when space is short, because the intro
            // asks the user to connect the drive and then press it.
            g.actions = {localizedAction(Action::Kind::recheck, "重新检查", true),
                         localizedAction(Action::Kind::chooseDestination, "选择其他位置", false)};
            break;
        // Encryption is not a refusal: the sheet is ready and its button has the same migrate kind
        // as in the ready branch. Code that handles the action cannot tell from the kind alone
        // that a password has to be set.
        case Kind::encrypted:
            g.title = localizedText("迁移「%@」的数据", {appName});
            g.icon = "lock.shield";
            g.isReady = true;
            g.intro = localizedText("将创建独立加密的数据卷，继续后设置密码。外置盘现有密码和文件保持不变。");
            g.detail = detailLines;
            g.bullets = {{"key", localizedText("可以选择保存到本机钥匙串，以便登录或连接外置盘后自动解锁。")},
                         {"lock", localizedText("未保存密码时，需要手动解锁；后台不会反复弹出密码框。")}};
            g.actions = {localizedAction(Action::Kind::migrate, "继续", true)};
            break;
    }
    return g;
}

}  // namespace moorwick
