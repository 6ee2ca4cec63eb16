/*
 * Gives each slot three fixed strings and finds a slot again by comparing text with them one by
 * one, so both directions share the same literals. A match must be exact, letter case included,
 * and unknown text yields no slot.
 */
#include "data/layout/ExternalDirectorySlot.hpp"

namespace moorwick::external_directory_slot {

std::string rawValue(ExternalDirectorySlot slot) {
    switch (slot) {
    case ExternalDirectorySlot::tools:
        return "tools";
    case ExternalDirectorySlot::shortcuts:
        return "shortcuts";
    case ExternalDirectorySlot::custom:
        return "custom";
    }
    return {};
}

std::optional<ExternalDirectorySlot> fromRawValue(const std::string& text) {
    for (auto slot : allCases)
        if (rawValue(slot) == text) return slot;
    return std::nullopt;
}

// Names are stored in the user defaults under these keys: changing a literal would leave a slot's
// saved override and history under a key that forStorageKey no longer recognizes.
std::string storageKey(ExternalDirectorySlot slot) {
    switch (slot) {
    case ExternalDirectorySlot::tools:
        return "工具目录";
    case ExternalDirectorySlot::shortcuts:
        return "应用数据目录";
    case ExternalDirectorySlot::custom:
        return "自定义";
    }
    return {};
}

std::string defaultName(ExternalDirectorySlot slot) {
    switch (slot) {
    case ExternalDirectorySlot::tools:
        return "Moorwick_Tools";
    case ExternalDirectorySlot::shortcuts:
        return "Moorwick_Shortcuts";
    case ExternalDirectorySlot::custom:
        return "Moorwick_Custom";
    }
    return {};
}

std::optional<ExternalDirectorySlot> forStorageKey(const std::string& key) {
    for (auto slot : allCases)
        if (storageKey(slot) == key) return slot;
    return std::nullopt;
}

}  // namespace moorwick::external_directory_slot
