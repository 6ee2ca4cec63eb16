#pragma once
// The diagnostics export sheet: where the archive goes and what it includes.
#include "core/diagnostics/DiagnosticExportInterface.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace moorwick {

// The sheet's state, kept apart from its widgets so it can be tested alone.
class DiagnosticExportDialogModel {
public:
    // `candidateFolders` in order of preference; the first writable one holds
    // the default destination (the user's Desktop, Downloads, then home).
    DiagnosticExportDialogModel(const std::string& defaultFileName, std::vector<std::string> candidateFolders);
    static std::vector<std::string> standardCandidateFolders();

    std::string defaultFileName;
    // Empty while no writable place is known: the export waits for a choice.
    std::string destination;
    bool includeAppInventory = false;
    bool includeFullFileNames = false;

    // The chosen options, or nullopt when the destination is not usable.
    std::optional<DiagnosticExportOptions> options() const;
};

class DiagnosticExportDialog {
public:
    using Options = DiagnosticExportOptions;
    static constexpr int sheetWidth = 520;
    // The documentation's page on the log and the package, in the interface language.
    static std::string documentationURL();

    static QDialog* makeDialog(DiagnosticExportDialogModel& model, QWidget* parent = nullptr);
    // Calls `completion` exactly once: with the options when confirmed, with
    // nothing when cancelled, and with nothing at once when a modal panel or
    // window is already showing.
    static void present(const std::string& defaultFileName, std::function<void(std::optional<Options>)> completion);
};

// Connects the log and diagnostics services to the interface: the clear-log
// confirmation, the export dialog with its alert, and the update guardian's
// section of the package. Called once when the application object is built.
void installDiagnosticsInterface();

}  // namespace moorwick
