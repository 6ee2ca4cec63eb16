#pragma once
// The program's own category folders on the external root: tools (tool
// dot-folders of the home folder), shortcuts (aliases to data volumes) and
// custom (the user's folder pairs).
#include <array>
#include <optional>
#include <string>

namespace moorwick {

enum class ExternalDirectorySlot { tools, shortcuts, custom };

namespace external_directory_slot {

inline constexpr std::array<ExternalDirectorySlot, 3> allCases{ExternalDirectorySlot::tools, ExternalDirectorySlot::shortcuts,
                                                               ExternalDirectorySlot::custom};

// "tools", "shortcuts", "custom".
std::string rawValue(ExternalDirectorySlot slot);
std::optional<ExternalDirectorySlot> fromRawValue(const std::string& text);
// The slot's key in the name overrides and the name history; also one of the
// names under which older releases created the folder.
std::string storageKey(ExternalDirectorySlot slot);
std::string defaultName(ExternalDirectorySlot slot);
std::optional<ExternalDirectorySlot> forStorageKey(const std::string& key);

}  // namespace external_directory_slot
}  // namespace moorwick
