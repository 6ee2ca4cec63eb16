#pragma once
// Where the program is put together: the services the window and the
// relocation services use are chosen here, from the process-wide instances,
// and handed to them; the hooks through which lower layers reach the
// interface are filled here too. Tests and the sample screens build their
// own sets instead and never call these.
#include "ui/main-window/ContentView.hpp"
#include "ui/settings/SettingsPageServices.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace moorwick {
namespace signing {
class CodeSigner;
}
class ContainerMountStore;
class ContainerVolumeMigrator;
class DataDirMover;
}  // namespace moorwick

namespace moorwick::program_services {

// The relocation services' system integration: the user's Dock, Homebrew
// cask routing, the library's read-me. Once, before any service runs.
void installRelocationIntegration();

// The interface's hooks into the services (the warning and diagnostics
// presenters, the permission guide's panel) and the maintenance pass's
// application-transfer, data and signature stages. Once, on the interface thread, before the
// window exists.
void installInterfaceHooks();

// The hooks through which lower layers reach the launch agents: the
// data-volume migrator's synchronization of the disk maintenance agent and
// the self-update's resumption of the update guardian. Once, before any
// service runs, in every role of the program that uses them.
void installAgentHooks();

// The data shortcuts on the external drive follow every volume a migrator
// mounts, restores or cleans, also the migrators that the helper roles make
// with their defaults. Part of installAgentHooks.
void installDataShortcutUpdates();

// The data movers as the program uses them: over the shared journal, with
// the external drive's read-me files and data shortcuts kept in step.
// Administrator rights are asked for only when a person is in front of it.
// Without a store, the shared journal.
std::unique_ptr<ContainerVolumeMigrator> dataVolumeMigrator(bool interactive, ContainerMountStore* store = nullptr);
ContainerVolumeMigrator::Configuration dataVolumeMigratorConfiguration(bool interactive, ContainerMountStore* store = nullptr);
std::unique_ptr<DataDirMover> dataFolderMover(bool allowsAdministratorPrompt, ContainerMountStore* store = nullptr);

// A code signer as the program uses it: the default backup folder, the
// user's home folder, the shared transfer journal. The window's re-signing
// and restores and the maintenance pass's signature stage each take a fresh
// one from here, so both work on the same folders, locks and journal.
std::unique_ptr<signing::CodeSigner> codeSigner();

// The settings page's services as the window hands them on.
SettingsPageServices settingsPage(ContentView& window);

// The window's pages beside the applications page, each made with the
// program's services when its tab is first shown.
std::map<MainTab, std::function<QWidget*(ContentView& window, QWidget* parent)>> pages();

// The main window's services: the program's shared instances. Its background
// work runs on `background`, which the caller keeps until those instances end.
ContentViewServices window(std::function<void(const std::string& appearance)> applyAppearance,
                           BackgroundWork* background);

}  // namespace moorwick::program_services
