/*
 * Turns one folder's inputs into an ordered list of controls plus the pill paddings. The public
 * evaluate hands the inputs to a Builder, whose own evaluate picks one group by the first rule
 * that matches; that group calls the small factory methods, which append to a shared vector, so
 * call order is display order. For a local folder the choice is made by localMigrationControl, a
 * static function that returns a case and a reason, and the Builder only draws that case. No match
 * leaves the list empty.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/data-browser/DataDirOperationButtonsModel.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/model/ManualMountPauseError.hpp"

#include <algorithm>

namespace moorwick {

namespace {

using Control = DataDirOperationControl;
using Op = DataDirOperation;

// Lives for a single evaluation. It keeps a reference to the inputs, so they must outlive it, and
// its factories take untranslated title keys and translate them here.
struct Builder {
    const DataDirOperationInputs& in;
    std::vector<Control> controls;

    const DataDirItem& item() const { return in.item; }

    // An accent pill; its title is its accessibility label and (unless a
    // more specific one is given) its tooltip.
    void migration(const char* title, const char* symbol, bool compact, Op action, const std::string& tooltip = {}) {
        // With compact set the title is still filled in and only hidden, so the accessibility
        // label and the default tooltip keep their text when just the symbol is drawn.
        Control c;
        c.color = "accent";
        c.symbol = symbol;
        c.title = localized(title);
        c.showsTitle = !compact;
        c.keepsIdealSize = true;
        c.accessibilityLabel = c.title;
        c.tooltip = tooltip.empty() ? c.title : tooltip;
        c.action = action;
        controls.push_back(std::move(c));
    }
    // Shared by both restore kinds, which look and read the same; the action alone decides which
    // callback runs and whether the pill keeps its ideal size.
    void restore(bool compact, Op action = Op::restore) {
        Control c;
        c.color = "orange";
        c.symbol = "arrow.uturn.backward.circle.fill";
        c.title = localized("还原");
        c.showsTitle = !compact;
        // The volume restore pill keeps its size like a migration pill.
        c.keepsIdealSize = action == Op::mountRestore;
        c.accessibilityLabel = localized("还原");
        c.tooltip = localized("将数据目录还原到本地");
        c.action = action;
        controls.push_back(std::move(c));
    }
    void mountRestore(bool compact) { restore(compact, Op::mountRestore); }
    // For pills that keep their title in both layouts. The title is a key translated here, but the
    // tooltip must arrive already translated. No accessibility label is set.
    void plain(const char* color, const char* symbol, const char* title, Op action, const std::string& tooltip) {
        Control c;
        c.color = color;
        c.symbol = symbol;
        c.title = localized(title);
        c.tooltip = tooltip;
        c.action = action;
        controls.push_back(std::move(c));
    }
    // An icon leaves the action at none, so it only informs through its tooltip, which the caller
    // has to translate first.
    void icon(const char* symbol, const char* color, double opacity, const std::string& tooltip) {
        Control c;
        c.kind = Control::Kind::icon;
        c.symbol = symbol;
        c.color = color;
        c.opacity = opacity;
        c.symbolPointSize = 13;
        c.tooltip = tooltip;
        controls.push_back(std::move(c));
    }
    void lock(const std::string& reason) { icon("lock.fill", "secondary", 0.5, reason); }
    // In a browser row the title is hidden and the symbol grows from 12 to 14 points, so the
    // accessibility label carries the name there. Unlike plain, this takes the tooltip as a key
    // and translates it.
    void volumePill(const char* color, const char* symbol, const char* title, Op action, const char* label,
                    const char* tooltip) {
        Control c;
        c.color = color;
        c.symbol = symbol;
        c.symbolPointSize = in.isInline ? 14 : 12;
        c.title = localized(title);
        c.showsTitle = !in.isInline;
        c.accessibilityLabel = localized(label);
        c.tooltip = localized(tooltip);
        c.action = action;
        controls.push_back(std::move(c));
    }
    // Offers both ways to migrate in one control, and the preference decides which is the main
    // button and which sits behind the chevron. The lists fill DataDirSplitMigration by position,
    // so reordering its fields would swap texts silently; its last field, showsTitle, is left at
    // true.
    void split() {
        DataDirSplitMigration s;
        if (in.prefersMountMigration) {
            s = {localized("挂载迁移"),
                 "externaldrive.fill.badge.plus",
                 localized("推荐：在外置存储上创建 APFS 卷并挂载到此目录，路径保持唯一"),
                 in.hasMountMigrate ? Op::mountMigrate : Op::migrate,
                 "link",
                 localized("符号链接迁移"),
                 localized("不新建 APFS 卷，以符号链接指向外置存储；适合需与外盘项目同卷硬链接等场景"),
                 Op::migrate};
        } else {
            s = {localized("迁移"),
                 "arrow.forward.circle.fill",
                 localized("将数据目录迁移到外部存储"),
                 Op::migrate,
                 "externaldrive.fill.badge.plus",
                 localized("挂载迁移"),
                 localized("在外置存储上创建 APFS 卷并挂载到此目录，路径保持唯一"),
                 Op::mountMigrate};
        }
        Control c;
        c.kind = Control::Kind::split;
        c.color = "accent";
        c.symbol = s.primarySymbol;
        c.title = s.primaryTitle;
        c.keepsIdealSize = true;
        c.accessibilityLabel = s.primaryTitle;
        c.tooltip = s.primaryHelp;
        c.action = s.primaryAction;
        // The split is moved last because the title, symbol, help and action above are copied from
        // it.
        c.split = std::move(s);
        controls.push_back(std::move(c));
    }

    // A split folder is complete only when enough members exist and each one is mounted. With 3
    // expected, 2 mounted members are incomplete because 2 < 3, and 3 members with one awaiting
    // its mount are incomplete too. The cast keeps the comparison signed.
    bool isIncompleteSplit() const {
        const auto& members = item().weChatSplitMembers;
        return static_cast<int>(members.size()) < item().weChatExpectedMemberCount ||
               std::any_of(members.begin(), members.end(),
                           [](const DataDirItem& m) { return m.status != DataDirStatus::mounted; });
    }

    // The second pill calls the volume restore callback, so evaluate checks hasMountRestore before
    // coming here.
    void restoredLocallyGroup() {
        if (item().isMigratable) migration("迁移", "externaldrive.fill.badge.plus", false, Op::migrate);
        migration("查看旧副本", "externaldrive", false, Op::mountRestore);
    }

    // Offers at most one forward step, then a restore if some member allows it. A pause comes
    // first, then unlocking, then finishing the split. The first two need the mount callback;
    // without it the chain falls through, so an incomplete split can still be continued.
    void splitFolderGroup() {
        const std::string& status = item().status;
        if (item().autoMountPaused && in.hasMount)
            migration(status == DataDirStatus::mounted ? "恢复自动挂载" : "挂载", "externaldrive.fill.badge.checkmark",
                      in.isInline, Op::mount);
        else if (status == DataDirStatus::awaitingUnlock && in.hasMount)
            migration("解锁", "lock.open", false, Op::mount);
        else if (isIncompleteSplit())
            migration(status == DataDirStatus::local ? "迁移" : "继续", "externaldrive.fill.badge.plus", false,
                      Op::migrate);
        const auto& members = item().weChatSplitMembers;
        // One restorable member is enough, and a recorded recovery operation counts even when
        // canRestore is false.
        const bool restorable = std::any_of(members.begin(), members.end(), [](const DataDirItem& m) {
            return m.canRestore() || m.recoveryOperationID.has_value();
        });
        // The restore title is hidden only in a browser row that is still incomplete, where a
        // titled pill may already take the space; a complete split shows it.
        if (restorable && in.hasMountRestore) mountRestore(in.isInline && isIncompleteSplit());
    }

    // Two separate decisions: the chain picks at most one of resume, unmount, mount or unlock, and
    // the restore pill is then added whatever the status is.
    void mountGroup() {
        const std::string& status = item().status;
        // Tested before unmount, so a mounted but paused folder offers to resume automatic
        // mounting instead of ejecting, provided the mount callback exists.
        if (status == DataDirStatus::mounted && item().autoMountPaused && in.hasMount)
            migration("恢复自动挂载", "play.circle", in.isInline, Op::mount);
        else if (status == DataDirStatus::mounted && in.hasUnmount)
            volumePill("gray", "eject.fill", "卸载", Op::unmount, "卸载",
                       "卸载外置卷。卸载后应用会看到空目录，请在拔盘前先退出应用");
        else if ((status == DataDirStatus::awaitingMount || status == DataDirStatus::awaitingUnlock) && in.hasMount) {
            const char* title = status == DataDirStatus::awaitingUnlock ? textKey("解锁") : textKey("挂载");
            // Unlocking and mounting share one action and differ only in the title, which also
            // serves as the accessibility label.
            volumePill("purple", "externaldrive.fill.badge.checkmark", title, Op::mount, title,
                       "把外置卷重新挂载到此目录");
        }
        if (status == DataDirStatus::volumeMissing)
            icon("externaldrive.badge.xmark", "red", 0.8,
                 item().autoMountPaused
                     ? localized("请连接保存数据的外部存储。") + "\n" + localizedDescription(ManualMountPauseError::paused())
                     : localized("外置盘未连接。连接这块外部存储后会自动接回；如果已经连接仍显示此状态，数据卷可能被改名或删除，请查看挂载迁移文档里的排查步骤"));
        // In a browser row the title shows only while mounted. A row awaiting its mount therefore
        // gets two symbol-only pills, while a classic row shows both titles.
        if (in.hasMountRestore) mountRestore(in.isInline && status != DataDirStatus::mounted);
    }

    // Without a known destination there is nothing to manage, so a plain icon explains the link.
    // With one, the recovery case changes the symbol, title and tooltip, but the action stays
    // manageExistingLink.
    void existingLink() {
        if (!item().linkedDestination) {
            icon("questionmark.circle", "teal", 0.85, localized("检测到已有符号链接，非 Moorwick 迁移结果"));
            return;
        }
        const bool recovery = DataDirOperationButtonsModel::existingContainerRecovery(in);
        plain("teal", recovery ? "arrow.uturn.backward.circle.fill" : "slider.horizontal.3",
              recovery ? "还原" : "链接详情", Op::manageExistingLink,
              localized(recovery ? "将数据目录还原到本地" : "查看现有软链路径，并可将其纳入 Moorwick 管理"));
    }

    // Draws the case chosen by localMigrationControl. The reason is filled for the lock and
    // mount-only cases and serves as their tooltip.
    void localControl() {
        using L = DataDirOperationButtonsModel::LocalMigrationControl;
        const auto [kind, reason] = DataDirOperationButtonsModel::localMigrationControl(in);
        const std::string mountHelp = localized("在外部存储上创建 APFS 卷并挂载到此目录（实验性）");
        switch (kind) {
            case L::notMigratable:
            case L::blocked:
                lock(reason);
                break;
            case L::mountOnly:
                migration("挂载迁移", "externaldrive.fill.badge.plus", in.isInline, Op::mountMigrate, reason);
                break;
            case L::mountRequired:
                migration("迁移", "externaldrive.fill.badge.plus", false, Op::mountMigrate, mountHelp);
                break;
            // Classic mode offers both routes as two pills: the outlined one migrates by symbolic
            // link, and the filled one after it migrates onto a volume.
            case L::mountRequiredClassic: {
                Control c;
                c.color = "accent";
                c.outlined = true;
                c.symbol = "arrow.forward.circle";
                c.title = localized("迁移");
                c.showsTitle = !in.isInline;
                c.accessibilityLabel = localized("迁移");
                c.tooltip = localized("经典模式：用符号链接迁移（不推荐）");
                c.action = Op::migrate;
                controls.push_back(std::move(c));
                migration("挂载迁移", "externaldrive.fill.badge.plus", false, Op::mountMigrate, mountHelp);
                break;
            }
            case L::mountUnavailable:
                lock(localized("沙盒应用的容器数据不支持符号链接迁移"));
                break;
            case L::split:
                split();
                break;
            case L::linkOnly:
                migration("迁移", "arrow.forward.circle.fill", false, Op::migrate, localized("将数据目录迁移到外部存储"));
                break;
        }
    }

    std::string lockReason() const {
        return item().nonMigratableReason ? localized(*item().nonMigratableReason) : localized("此目录不支持迁移");
    }

    // The order of these tests is the rule set, as several can hold at once. A running task hides
    // all else, split members come before the folder's own mount status, and restoring comes
    // before the notMigratable exit, so a folder that can no longer migrate can still be brought
    // back.
    void evaluate() {
        const DataDirItem& it = item();
        const std::string& status = it.status;
        if (in.hasViewTask) return migration("查看进度", "clock.arrow.circlepath", false, Op::viewTask);
        if (status == DataDirStatus::restoredToLocal && in.hasMountRestore) return restoredLocallyGroup();
        if (!it.weChatSplitMembers.empty()) return splitFolderGroup();
        if (DataDirStatus::isMountStatus(status)) return mountGroup();
        if (it.isMigratable && it.canRestore() && status != DataDirStatus::needsNormalization) return restore(false);
        // A volume transfer record is checked before the plain restore, since both can apply to a
        // folder that is not migratable and the data then returns through the volume callback.
        if (!it.isMigratable && it.hasMountTransferRecord && in.hasMountRestore) return mountRestore(in.isInline);
        if (!it.isMigratable && it.canRestore()) return restore(false);
        if (status == DataDirStatus::notMigratable) return;
        if (status == DataDirStatus::existingSymlink && !it.isUserDirectoryLink()) return existingLink();
        // Past this line the folder is migratable, so the statuses below need not check it again.
        if (!it.isMigratable) return lock(lockReason());
        if (status == DataDirStatus::needsNormalization) {
            if (it.linkedDestination)
                plain("mint", "arrow.triangle.2.circlepath", "整理", Op::normalizeManagedLink,
                      localized("将已接管的链接整理到 Moorwick 规范路径"));
            // The needsNormalization status was exempted from the early restore above, so here
            // tidying the link and restoring can appear side by side.
            if (it.canRestore()) restore(in.isInline);
            return;
        }
        if (status == DataDirStatus::awaitingReconnect) {
            if (it.linkedDestination)
                plain("indigo", "arrow.triangle.branch", "接回", Op::relinkExternalData,
                      localized("外部目录已存在，在原路径补建符号链接"));
            return;
        }
        if (status == DataDirStatus::local) localControl();
    }
};

}  // namespace

bool DataDirOperationButtonsModel::existingContainerRecovery(const DataDirOperationInputs& in) {
    return !in.classicModeActive &&
           (in.item.type == DataDirType::containers || in.item.type == DataDirType::groupContainers);
}

// A required volume migration is decided first, and classic mode then only adds the link route.
// Otherwise a blocked link leaves mountOnly or blocked, and an unblocked one split or linkOnly,
// depending on hasMountMigrate. For example, a migratable folder with a block reason and a mount
// callback gives mountOnly with that reason translated.
std::pair<DataDirOperationButtonsModel::LocalMigrationControl, std::string>
DataDirOperationButtonsModel::localMigrationControl(const DataDirOperationInputs& in) {
    const DataDirItem& it = in.item;
    if (it.requiresMountMigration) {
        if (!in.hasMountMigrate) return {LocalMigrationControl::mountUnavailable, {}};
        return {in.classicModeActive ? LocalMigrationControl::mountRequiredClassic : LocalMigrationControl::mountRequired,
                {}};
    }
    if (it.isMigratable) {
        if (it.symlinkMigrationBlockedReason) {
            const std::string reason = localized(*it.symlinkMigrationBlockedReason);
            return {in.hasMountMigrate ? LocalMigrationControl::mountOnly : LocalMigrationControl::blocked, reason};
        }
        return {in.hasMountMigrate ? LocalMigrationControl::split : LocalMigrationControl::linkOnly, {}};
    }
    return {LocalMigrationControl::notMigratable,
            it.nonMigratableReason ? localized(*it.nonMigratableReason) : localized("此目录不支持迁移")};
}

// The paddings follow the layout alone and are set even when no control is offered.
DataDirOperationButtonsModel DataDirOperationButtonsModel::evaluate(const DataDirOperationInputs& inputs) {
    Builder builder{inputs, {}};
    builder.evaluate();
    DataDirOperationButtonsModel model;
    model.controls = std::move(builder.controls);
    model.horizontalPadding = inputs.isInline ? 8 : 10;
    model.verticalPadding = inputs.isInline ? 7 : 5;
    return model;
}

}  // namespace moorwick
