#pragma once
// Whether an application bundle may be moved normally, only after an extra
// confirmation, or never (this program itself).
#include <string>

namespace moorwick {

enum class AppBodyMigrationPolicy { standard, requiresConfirmation, localOnly };

// Compares the identifier exactly (letter case matters) with the built-in list.
AppBodyMigrationPolicy appBodyMigrationPolicy(const std::string& bundleIdentifier);

namespace bundle_identifiers {
inline constexpr const char* moorwick = "com.quorlen.Moorwick";
// An outside Tauri application whose move needs confirmation and whose
// updater mode is not trusted from its executable.
inline constexpr const char* confirmedTauriApplication = "com.tauri.studio";
}  // namespace bundle_identifiers

}  // namespace moorwick
