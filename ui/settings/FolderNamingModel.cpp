/*
 * Keeps the typed folder names apart from the stored ones and runs the search for leftover folders
 * next to them. Drafts are loaded from the defaults, checked as a set and written back together; a
 * successful save or a reset reloads them and starts a new inspection. An inspection runs through
 * the background runner, and its plan is accepted only if generation, folder and names still
 * match. The accepted plan feeds the texts shown to the user and the job submitted to the task
 * center. State changes end in changed(), which tells the listener to read the model again.
 */
#include "ui/settings/FolderNamingModel.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/Whitespace.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/DirectoryConsolidationJobs.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <algorithm>

namespace moorwick {

using Slot = ExternalDirectorySlot;
using Token = ExternalDirectoryConsolidationService::InspectionToken;

FolderNamingModel::FolderNamingModel(UserDefaults& defaults, SettingsNamingServices naming, MigrationTaskCenter& center,
                                     AppOperationState& operations, BackgroundRunner run, std::string externalDrivePath)
    : defaults_(defaults),
      naming_(std::move(naming)),
      center_(center),
      operations_(operations),
      run_(std::move(run)),
      externalDrivePath_(std::move(externalDrivePath)) {}

// Pending callbacks hold their own reference to this flag, so it outlives the model; once it is
// false they return before touching any member.
FolderNamingModel::~FolderNamingModel() { *alive_ = false; }

std::string FolderNamingModel::currentName(Slot slot) const {
    // A stored name wins; with nothing configured, the slot's built-in default is used.
    return ExternalDirectoryNaming::configuredName(slot, defaults_)
        .value_or(external_directory_slot::defaultName(slot));
}

std::string FolderNamingModel::text(Slot slot) const {
    auto found = drafts_.find(slot);
    // An empty draft still counts as a draft, so a cleared field stays empty instead of jumping
    // back to the stored name.
    return found != drafts_.end() ? found->second : currentName(slot);
}

void FolderNamingModel::setDraft(Slot slot, std::string text) {
    // Nothing is trimmed or checked on writing: the messages follow the drafts.
    drafts_[slot] = std::move(text);
    changed();
}

std::map<Slot, std::string> FolderNamingModel::plannedNames() const {
    std::map<Slot, std::string> planned;
    // Gives the set as it would stand after saving: drafts where there are any, current names
    // elsewhere. One changed draft can therefore alter the answer for another slot.
    for (Slot slot : external_directory_slot::allCases) planned[slot] = text(slot);
    return planned;
}

std::optional<std::string> FolderNamingModel::validationMessage(Slot slot) const {
    auto found = drafts_.find(slot);
    // The whole planned set goes along with the single name. A slot without a draft is checked as
    // empty text, so loadDrafts is expected to have run before this is asked.
    return ExternalDirectoryNaming::validationMessage(found != drafts_.end() ? found->second : std::string(), slot,
                                                      plannedNames(), defaults_);
}

std::vector<Slot> FolderNamingModel::invalidSlots() const {
    std::vector<Slot> invalid;
    // Slots without a draft are skipped, so before loadDrafts the list is empty.
    for (Slot slot : external_directory_slot::allCases)
        if (drafts_.count(slot) && validationMessage(slot)) invalid.push_back(slot);
    return invalid;
}

bool FolderNamingModel::hasChanges() const {
    for (Slot slot : external_directory_slot::allCases) {
        auto found = drafts_.find(slot);
        // A missing draft compares as empty text here, so until loadDrafts has run this reports a
        // change for a slot whose current name is not empty.
        const std::string draft = found != drafts_.end() ? found->second : std::string();
        if (draft != currentName(slot)) return true;
    }
    return false;
}

bool FolderNamingModel::hasSavedName(Slot slot) const {
    // Asks the stored settings alone; a draft that has not been saved does not count.
    return ExternalDirectoryNaming::configuredName(slot, defaults_).has_value();
}

bool FolderNamingModel::hasAnyCustomized() const {
    return std::any_of(external_directory_slot::allCases.begin(), external_directory_slot::allCases.end(),
                       [this](Slot slot) { return hasSavedName(slot); });
}

void FolderNamingModel::loadDrafts() {
    // Throws away whatever was typed but not saved, in every slot.
    drafts_.clear();
    for (Slot slot : external_directory_slot::allCases) drafts_[slot] = currentName(slot);
    // Clears the notice as well, which is why save and the resets set theirs after calling this.
    savedNotice_.reset();
    changed();
}

void FolderNamingModel::save() {
    std::map<Slot, std::optional<std::string>> names;
    for (Slot slot : external_directory_slot::allCases) {
        auto found = drafts_.find(slot);
        // A slot without a draft is passed as nullopt, the same value resetSlot uses to drop a
        // stored name.
        names[slot] = found != drafts_.end() ? std::optional<std::string>(found->second) : std::nullopt;
    }
    // A refusal leaves the drafts as typed, without a notice.
    if (!ExternalDirectoryNaming::setDirectoryNames(names, defaults_)) return;
    loadDrafts();
    // Must follow loadDrafts, which would wipe it. The changed() inside the next call is what
    // makes it visible.
    savedNotice_ = localized("已保存");
    refreshConsolidationPlan();
}

void FolderNamingModel::resetSlot(Slot slot) {
    // Its answer is not looked at: the reloaded names show what was stored.
    (void)ExternalDirectoryNaming::setDirectoryName(std::nullopt, slot, defaults_);
    // Reloads all slots, so resetting one name also discards unsaved edits in the others.
    loadDrafts();
    savedNotice_ = localized("已保存");
    refreshConsolidationPlan();
}

void FolderNamingModel::resetAll() {
    ExternalDirectoryNaming::resetAll(defaults_);
    loadDrafts();
    savedNotice_ = localized("已保存");
    refreshConsolidationPlan();
}

bool FolderNamingModel::hasWork(const Plan& plan) {
    // Links of running applications count as work even though a run skips them, so the block stays
    // visible and can name them.
    return !plan.readyLinks.empty() || !plan.runningLinks.empty() || plan.shortcutItemCount > 0 ||
           !plan.emptyLegacyDirectories.empty();
}

std::string FolderNamingModel::trimmedPath() const { return whitespace::trimmed(externalDrivePath_); }

void FolderNamingModel::setExternalDrivePath(std::string path) {
    // Compares the path untrimmed. Setting the same path again keeps the notice and the plan and
    // starts no inspection.
    if (path == externalDrivePath_) return;
    externalDrivePath_ = std::move(path);
    notice_.reset();
    refreshConsolidationPlan();
}

void FolderNamingModel::cancelInspection() {
    // The background work is not stopped; the new number makes its result fail the generation test
    // on arrival.
    ++generation_;
    inspecting_ = false;
}

void FolderNamingModel::refreshConsolidationPlan() {
    // Raised even when the path turns out empty, so a result still under way for the earlier
    // folder cannot fill the plan again.
    const int64_t generation = ++generation_;
    const std::string root = trimmedPath();
    if (root.empty()) {
        plan_.reset();
        inspecting_ = false;
        changed();
        return;
    }
    // Taken before the work starts, so the names in force now can be compared with those in force
    // on delivery.
    const Token token = Token::capture(generation, root, defaults_);
    // Dropping the old plan at once switches the status to the checking text and keeps
    // canStartConsolidation false until a new plan arrives.
    plan_.reset();
    inspecting_ = true;
    changed();
    // Shared by the two callables below: the first fills it, the second moves it out.
    auto result = std::make_shared<Plan>();
    auto inspect = naming_.inspect;
    // Works on copies of the inspector and the path, so it needs nothing from the model, which may
    // be destroyed meanwhile.
    run_([result, inspect, root] { *result = inspect(root); },
         [this, alive = alive_, token, result] {
             // Has to come first, since the tests after it read members.
             if (!*alive) return;
             // A superseded inspection, another folder, or names changed meanwhile: dropped.
             if (token.generation != generation_ || token.externalRootPath != trimmedPath()) return;
             // Generation and path are taken from the old token, so a difference here can come
             // only from the names in the defaults.
             if (!(Token::capture(token.generation, token.externalRootPath, defaults_) == token)) return;
             plan_ = std::move(*result);
             // Kept beside the plan so that the job receives the plan together with the folder and
             // names it was made for.
             planToken_ = token;
             inspecting_ = false;
             changed();
         });
}

bool FolderNamingModel::shouldShowConsolidationBlock() const {
    // A finished plan without work does not show the block by itself; a running inspection or a
    // notice still does.
    if (plan_ && hasWork(*plan_)) return true;
    return inspecting_ || notice_.has_value();
}

std::string FolderNamingModel::consolidationStatusSummary() const {
    if (!plan_) return localized("正在检查外置盘上的旧目录…");
    if (!hasWork(*plan_)) return localized("外置盘上的专属目录已与当前配置一致。");
    // With 0 links, 0 shortcuts and 2 empty folders the text reports 2 folders to clean. With 2
    // ready links, 1 running link and 4 shortcuts it reports 3 data folders and 4 shortcuts,
    // leaving empty folders unmentioned.
    if (plan_->readyLinks.empty() && plan_->runningLinks.empty() && plan_->shortcutItemCount < 1)
        return localizedFormat("检测到 %lld 个可清理的空旧目录。",
                               {std::to_string(plan_->emptyLegacyDirectories.size())});
    return localizedFormat("检测到旧目录下有 %lld 个数据目录和 %lld 个快捷方式可整理到新名称。",
                           {std::to_string(plan_->readyLinks.size() + plan_->runningLinks.size()),
                            std::to_string(plan_->shortcutItemCount)});
}

std::string FolderNamingModel::consolidationConfirmationMessage() const {
    if (!plan_) return {};
    std::vector<std::string> lines;
    if (!plan_->readyLinks.empty())
        lines.push_back(localizedFormat("将安全迁移 %lld 个已链接目录并更新本地软链接。",
                                        {std::to_string(plan_->readyLinks.size())}));
    if (plan_->shortcutItemCount > 0)
        lines.push_back(localizedFormat("将迁移 %lld 个应用数据快捷方式（无需关闭对应应用）。",
                                        {std::to_string(plan_->shortcutItemCount)}));
    if (!plan_->runningLinks.empty()) {
        std::string names;
        for (const auto& link : plan_->runningLinks)
            names += (names.empty() ? "" : "、") + link.runningAppName.value_or(link.displayName);
        lines.push_back(localizedFormat("以下关联应用正在运行，本次将自动跳过：%@", {names}));
    }
    if (!plan_->emptyLegacyDirectories.empty())
        lines.push_back(localizedFormat("将清理 %lld 个已搬空的旧目录。",
                                        {std::to_string(plan_->emptyLegacyDirectories.size())}));
    // The warning about tools applies whether such a link is ready or in use, and appears once
    // however many there are.
    auto isTools = [](const auto& link) { return link.slot == Slot::tools; };
    if (std::any_of(plan_->readyLinks.begin(), plan_->readyLinks.end(), isTools) ||
        std::any_of(plan_->runningLinks.begin(), plan_->runningLinks.end(), isTools))
        lines.push_back(localized("命令行工具目录归并前，请先停止相关构建或终端任务。"));
    std::string message;
    for (const auto& line : lines) message += (message.empty() ? "" : "\n") + line;
    return message;
}

bool FolderNamingModel::canStartConsolidation() const {
    // Unsaved drafts block the start because the plan was made for the stored names, not for those
    // in the fields.
    return !operations_.isBusy() && !consolidating_ && !inspecting_ && !hasChanges() && plan_ && hasWork(*plan_);
}

void FolderNamingModel::startConsolidation() {
    // Guards the plan alone. A busy program, unsaved drafts and a run already under way are
    // covered by canStartConsolidation, which the caller should ask first.
    if (inspecting_ || !plan_ || !hasWork(*plan_)) return;
    consolidating_ = true;
    notice_.reset();
    changed();

    // Remembers the jobs known before submitting; this is how a new job is told from an existing
    // one below.
    std::set<std::string> before;
    for (const auto& job : center_.jobs()) before.insert(job->id);
    directory_consolidation_jobs::Consolidation consolidation;
    consolidation.plan = *plan_;
    consolidation.planned = planToken_;
    consolidation.defaults = &defaults_;
    consolidation.inspect = naming_.inspect;
    consolidation.consolidate = naming_.consolidate;
    auto alive = alive_;
    // The summary is handed over to the main thread, and the flag is tested there, right before
    // the model is used.
    consolidation.reported = [this, alive](const std::string& summary) {
        runOnMainThread([this, alive, summary] {
            if (!*alive) return;
            notice_ = summary;
            changed();
        });
    };
    const std::string id =
        directory_consolidation_jobs::submit(center_, std::move(consolidation), [this, alive] {
            // The center ends a job on its worker thread.
            runOnMainThread([this, alive] {
                if (!*alive) return;
                consolidating_ = false;
                // The job may have moved folders, so the old plan no longer describes the drive
                // and a new inspection replaces it.
                refreshConsolidationPlan();
            });
        });
    // Refused for a conflicting unfinished job: no completion will come.
    if (before.count(id)) {
        consolidating_ = false;
        refreshConsolidationPlan();
    }
}

void FolderNamingModel::changed() {
    // The listener is optional; without one the state still changes, silently.
    if (onChange) onChange();
}

}  // namespace moorwick
