#pragma once
// Where the program is put together: the services the window and the
// relocation services use are chosen here, from the process-wide instances,
// and handed to them; the hooks through which lower layers reach the
// interface are filled here too. Tests and the sample screens build their
// own sets instead and never call these.
#include "ui/main-window/ContentView.hpp"

#include <functional>
#include <memory>
#include <string>

namespace moorwick {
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
// application-transfer and data stages. Once, on the interface thread, before the
// window exists.
void installInterfaceHooks();

// The data movers as the program uses them: over the shared journal, with
// the external drive's read-me files and data shortcuts kept in step.
// Administrator rights are asked for only when a person is in front of it.
// Without a store, the shared journal.
std::unique_ptr<ContainerVolumeMigrator> dataVolumeMigrator(bool interactive, ContainerMountStore* store = nullptr);
std::unique_ptr<DataDirMover> dataFolderMover(bool allowsAdministratorPrompt, ContainerMountStore* store = nullptr);

// The main window's services: the program's shared instances.
ContentViewServices window(std::function<void(const std::string& appearance)> applyAppearance);

}  // namespace moorwick::program_services
