/*
 * Turns plain input structs into the label, texts and entries of the library image controls, and
 * holds the input of the sheet that creates an image. The menu functions keep no state and work
 * from the inputs they are given. The creation model questions its probe whenever a folder is
 * chosen, and confirm turns the folder, name and typed capacity into a Creation once validation
 * accepts them. No image is created, opened or mounted here.
 */
#include "ui/sidebar/AppLibraryImageMenu.hpp"

#include "core/l10n/Localization.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "signing/SignatureBackupStorage.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include <cctype>
#include <limits>

namespace moorwick {

AppLibraryImageLocationAdvisory::Probe AppLibraryImageLocationAdvisory::Probe::live() {
    Probe probe;
    // Doubt counts as no: a missing folder, no mount found or an empty mount point gives false. A
    // folder on the root volume gives false too, even when that volume is APFS.
    probe.prefersAPFS = [](const std::string& folder) {
        if (!path_entry::exists(folder)) return false;
        const auto mount = volume_facts::mountContaining(folder);
        if (!mount) return false;
        std::string type = whitespace::trimmed(mount->fileSystemType);
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string on = whitespace::trimmed(mount->mountPoint);
        return type == "apfs" && !on.empty() && on != "/";
    };
    probe.isPhysicalExternalVolume = [](const std::string& folder) {
        return signing::SignatureBackupStorage::isPhysicalExternalVolume(DiskUtility::mountedVolumePath(folder).value_or(folder));
    };
    return probe;
}

// MARK: the controls

AppLibraryImageMenu::Label AppLibraryImageMenu::label(const Inputs& in) {
    // A running operation wins over the host's options, so progress shows with or without a
    // location to choose.
    if (in.working) return Label::progress;
    return in.offersLocation ? Label::ellipsis : Label::text;
}

std::string AppLibraryImageMenu::accessibilityLabel(const Inputs& in) {
    return localized(in.offersLocation ? "更换位置" : "磁盘映像");
}

std::string AppLibraryImageMenu::tooltip(const Inputs& in) {
    return localized(in.offersLocation ? "更换目标存储位置，或为 NAS / 非 APFS 外置盘管理 APFS 磁盘映像。"
                                       : "仅适用于 NAS（SMB）或 exFAT 等非 APFS 外置盘；APFS 移动硬盘直接选择文件夹即可。");
}

std::vector<AppLibraryImageMenu::Entry> AppLibraryImageMenu::entries(const Inputs& in) {
    std::vector<Entry> out;
    if (in.offersLocation) {
        out.push_back({Entry::Kind::action, localized(in.hasLocation ? "更换位置" : "选择文件夹"), Action::chooseLocation});
        // Dividers and headers carry Action::create merely to fill the field, so a caller must
        // look at the kind before the action.
        out.push_back({Entry::Kind::divider, {}, Action::create});
    }
    out.push_back({Entry::Kind::header, localized("磁盘映像（仅 NAS / 非 APFS 外置盘需要）"), Action::create});
    out.push_back({Entry::Kind::action, localized("创建 APFS 映像"), Action::create});
    out.push_back({Entry::Kind::action, localized("打开已有映像…"), Action::open});
    if (in.hasRecord) out.push_back({Entry::Kind::action, localized("重新挂载映像"), Action::remount});
    return out;
}

// MARK: the creation sheet

AppLibraryImageCreationModel::AppLibraryImageCreationModel(AppLibraryImageLocationAdvisory::Probe probe,
                                                           std::optional<std::string> initialDirectory)
    : probe_(std::move(probe)) {
    // Goes through chooseDirectory so that a folder given at the start gets its recommendation
    // worked out as well.
    if (initialDirectory) chooseDirectory(initialDirectory);
}

void AppLibraryImageCreationModel::chooseDirectory(const std::optional<std::string>& folder) {
    // No folder clears both the old choice and its recommendation. A probe function left unset
    // counts as a no.
    directory_ = folder;
    // The second question only after a yes to the first: it asks the disk arbitration.
    recommendsDirectDirectory_ = folder && probe_.prefersAPFS && probe_.prefersAPFS(*folder) &&
                                 probe_.isPhysicalExternalVolume && probe_.isPhysicalExternalVolume(*folder);
}

// Looks only at whether something was typed: a capacity of "abc" passes here, becomes 0 in
// parseCapacity and is left to validate in confirm.
bool AppLibraryImageCreationModel::canCreate() const { return directory_ && !name.empty() && !capacity.empty(); }

std::optional<AppLibraryImageCreationModel::Creation> AppLibraryImageCreationModel::confirm() {
    if (!directory_) return std::nullopt;
    const int64_t capacityGiB = parseCapacity(capacity);
    try {
        AppLibraryImageService::validate(name, capacityGiB);
    } catch (const Error& refusal) {
        // The sheet stays usable after a refusal: the text is kept for errorMessage and no
        // Creation is returned.
        errorMessage_ = localizedDescription(refusal);
        return std::nullopt;
    }
    return Creation{*directory_, name, capacityGiB};
}

int64_t AppLibraryImageCreationModel::parseCapacity(const std::string& text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return 0;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return 0;
        const int digit = c - '0';
        // Checked before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 just fits the maximum, while 8 lowers the limit to
        // 922337203685477579 and gives 0.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    // The value never exceeds the positive maximum, so negating it cannot overflow; "-5" gives -5.
    return negative ? -value : value;
}

std::string AppLibraryImageCreationModel::documentationURL() {
    return DocumentationLink::pageURL("storage-guide", std::string("app-library-image"));
}

}  // namespace moorwick
