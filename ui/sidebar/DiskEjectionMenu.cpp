/*
 * Works out the eject control's symbol, texts, enabled state and menu entries from the inputs and
 * the controller's state. Whether the control speaks of unmounting an image or ejecting a drive
 * hangs on selectedImage, which the title, tooltip and entries share. Paused drives and paused
 * images come from separate lists in that state. The controller is only read: a chosen entry's
 * kind and pauseID tell the caller what to ask of it.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/sidebar/DiskEjectionMenu.hpp"

#include "apps/relocation/PortalImageLaunchMetadata.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick {

std::optional<LibraryImageRecord> DiskEjectionMenu::selectedImage(const Inputs& in) {
    // Without a target or a record there is no image to speak of, and the callers fall back to the
    // wording for drives.
    if (!in.externalPath || !in.record) return std::nullopt;
    if (!PortalImageLaunchMetadata::contains(*in.externalPath, in.record->libraryFolder())) return std::nullopt;
    return in.record;
}

std::string DiskEjectionMenu::actionTitle(const Inputs& in) {
    return localized(selectedImage(in) ? "卸载映像" : "弹出外置硬盘");
}

bool DiskEjectionMenu::imagePaused(const Inputs& in, const DiskEjectionController& controller) {
    const auto image = selectedImage(in);
    if (!image) return false;
    // The set lookup below is exact, so the record's UUID is put in upper case first. A matching
    // image path is enough on its own.
    const std::string uuid = ascii_case::uppercased(image->volumeUUID.value_or(""));
    for (const auto& pause : controller.state().imagePauses)
        if (pause.imagePath == image->imagePath || pause.volumeUUIDs.count(uuid)) return true;
    return false;
}

std::string DiskEjectionMenu::symbol(const Inputs& in, const DiskEjectionController& controller) {
    return !controller.state().pauses.empty() || imagePaused(in, controller) ? "pause.circle" : "eject";
}

std::string DiskEjectionMenu::tooltip(const Inputs& in, const DiskEjectionController& controller) {
    // The image comes first: with a target inside it, this text shows even while a drive is
    // paused.
    if (selectedImage(in)) return localized("卸载映像并暂停自动挂载，选择“重新挂载映像”可恢复。");
    if (!controller.state().pauses.empty()) return localized("此磁盘的自动挂载已暂停。请重新插入设备以恢复自动挂载。");
    return localized("弹出整块外置硬盘及其所有卷。");
}

bool DiskEjectionMenu::enabled(const Inputs& in, const DiskEjectionController& controller) {
    return !in.busy && !controller.state().isWorking;
}

std::vector<DiskEjectionMenu::Entry> DiskEjectionMenu::entries(const Inputs& in, const DiskEjectionController& controller) {
    std::vector<Entry> out;
    const auto& state = controller.state();
    const auto image = selectedImage(in);
    if (state.isRequestingEjection)
        out.push_back({Entry::Kind::text,
                       image ? localizedFormat("正在卸载「%@」", {imageName(*image)})
                             : localized("正在请求弹出，自动挂载已暂停。"),
                       std::nullopt});
    if (imagePaused(in, controller)) out.push_back({Entry::Kind::text, localized("已暂停自动处理"), std::nullopt});
    const bool offered = controller.offersInitialEjection(in.externalPath);
    // An image target gets the entry even when the controller offers no first ejection for the
    // path.
    if (image || offered) out.push_back({Entry::Kind::eject, actionTitle(in), std::nullopt});
    if (!state.pauses.empty()) {
        if (offered) out.push_back({Entry::Kind::divider, {}, std::nullopt});
        for (const auto& pause : state.pauses) {
            out.push_back({Entry::Kind::header, pause.displayName, std::nullopt});
            const PhysicalDiskState connection = controller.state(pause);
            // Starts with the text for an unknown state, which that case leaves in place. The
            // texts stay keys until localized translates the chosen one.
            const char* text = textKey("无法确认磁盘是否已离线，自动挂载仍已暂停。");
            switch (connection) {
                case PhysicalDiskState::online: text = textKey("磁盘尚未弹出，自动挂载已暂停。"); break;
                case PhysicalDiskState::unmounted: text = textKey("所有卷已卸载，设备仍连接。请拔下设备后重新插入。"); break;
                case PhysicalDiskState::offline: text = textKey("磁盘已离线，请重新插入设备。"); break;
                case PhysicalDiskState::unknown: break;
            }
            out.push_back({Entry::Kind::text, localized(text), std::nullopt});
            // Only a drive still online can be ejected again; the unmounted and offline texts ask
            // for the device to be plugged in again instead. The id ties the retry to this pause
            // among several.
            if (connection == PhysicalDiskState::online)
                out.push_back({Entry::Kind::retry, localized("重试弹出"), pause.id});
        }
    }
    return out;
}

std::string DiskEjectionMenu::imageName(const LibraryImageRecord& record) {
    std::string name = path_components::lastComponent(record.imagePath);
    const std::string extension = path_components::pathExtension(name);
    // The extra 1 is the dot: "Apps.dmg" has 8 characters, less 3 and 1 leaves "Apps".
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    return name;
}

std::string DiskEjectionMenu::targetTitle(const std::string& directory, const std::optional<LibraryImageRecord>& record) {
    // A folder deeper in the library keeps its own name here, although selectedImage still counts
    // it as part of the image.
    if (record && directory == record->libraryFolder()) return imageName(*record);
    return path_components::lastComponent(directory);
}

}  // namespace moorwick
