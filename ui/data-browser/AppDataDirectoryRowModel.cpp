/*
 * Works out the texts and colours of an outline row from the struct's fields at the time of the
 * call, and stores nothing, so a changed field shows at the next call. In the colour choices
 * emphasis comes before everything else, and in the badge a running task's status does.
 */
#include "ui/data-browser/AppDataDirectoryRowModel.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick {

std::string AppDataDirectoryRowModel::disclosureHelp() const { return localized(isExpanded ? "折叠目录" : "展开目录"); }

std::string AppDataDirectoryRowModel::name() const { return path_components::lastComponent(row.item.id()); }

NamedColor AppDataDirectoryRowModel::nameColor() const {
    if (isEmphasized()) return {"white"};
    return {isContext ? "secondary" : "primary"};
}

NamedColor AppDataDirectoryRowModel::secondaryColor() const {
    // A touch more than the designs' 0.85, so that small texts read on the accent fill.
    return isEmphasized() ? NamedColor{"white", 0.95} : NamedColor{"secondary"};
}

std::optional<AppDataDirectoryRowModel::Mark> AppDataDirectoryRowModel::mark() const {
    const DataDirItem& item = row.item;
    if (!item.isMigrationUnsupported()) return std::nullopt;
    // The policy and its reason may both be absent, so they are tested in this order before the
    // value is read.
    const bool retained = item.pathPolicy && item.pathPolicy->reason &&
                          *item.pathPolicy->reason == DataPathPolicy::Reason::retainedOriginal;
    return Mark{retained ? "doc.on.doc" : "lock",
                item.nonMigratableReason ? localized(*item.nonMigratableReason) : localized("此目录不支持迁移")};
}

std::optional<std::string> AppDataDirectoryRowModel::contextPath() const {
    return homeDirectory.empty() ? row.contextPath() : row.contextPath(homeDirectory);
}

std::string AppDataDirectoryRowModel::sizeText() const { return row.item.size ? *row.item.size : localized("计算中..."); }

NamedColor AppDataDirectoryRowModel::sizeColor() const {
    if (isEmphasized()) return {"white"};
    // A size that is not known yet and one stored as a dash are both dimmed.
    return {!row.item.size || *row.item.size == "—" ? "secondary" : "primary"};
}

std::string AppDataDirectoryRowModel::badgeStatus() const {
    if (activeStatus) return *activeStatus;
    // A user directory link gets this fixed status whatever status the item itself carries; a
    // running task still comes first.
    if (row.item.isUserDirectoryLink()) return DataDirStatus::userDirectoryEntry;
    return row.item.status;
}

std::string AppDataDirectoryRowModel::pauseBadgeHelp() { return localizedDescription(ManualMountPauseError::paused()); }

}  // namespace moorwick
