#pragma once
// What the interactive diagnostics export needs of the interface: the export
// dialog, an alert and a choice, a sign that it is working, and a way to get
// back to the main thread. The interface
// installs these at start-up; a process without an interface cannot export
// interactively and the command then does nothing.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct DiagnosticExportOptions {
    std::string destinationPath;  // file path of the archive to write
    bool includeAppInventory = false;
    bool includeFullFileNames = false;
};

class DiagnosticExportInterface {
public:
    using PresentDialog = std::function<void(const std::string& defaultFileName,
                                             std::function<void(std::optional<DiagnosticExportOptions>)> completion)>;
    using ShowAlert = std::function<void(const std::string& message, const std::string& informativeText,
                                         const std::string& buttonTitle, std::function<void()> closed)>;
    using RunOnMainThread = std::function<void(std::function<void()>)>;
    // Whether a file browser showed the file.
    using RevealInFileViewer = std::function<bool(const std::string& path)>;
    // A message with a choice of buttons; `chosen` gets the index of the one pressed.
    using AskChoice = std::function<void(const std::string& message, const std::string& informativeText,
                                         const std::vector<std::string>& buttonTitles,
                                         std::function<void(size_t chosen)> chosen)>;
    // Main thread: the export is under way (true) or over (false).
    using ShowProgress = std::function<void(bool exporting)>;

    struct Hooks {
        PresentDialog presentDialog;
        ShowAlert showAlert;
        RunOnMainThread runOnMainThread;
        RevealInFileViewer reveal;
        // Both optional: without a choice the archive is shown in the file
        // browser at once; without progress nothing is shown meanwhile.
        AskChoice askChoice;
        ShowProgress showProgress;
    };

    static void install(Hooks hooks);
    static Hooks installed();
};

}  // namespace moorwick
