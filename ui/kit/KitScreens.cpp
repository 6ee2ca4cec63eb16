// Sample screens of the panel that ends the programs still writing into a
// folder about to move: the sandbox world runs no program of a person's that
// holds a data folder open. The kit's other dialogs are drawn from real runs
// where the program asks them (SettingsScreens.cpp, DataDirsScreens.cpp,
// ReadinessScreens.cpp).
#include "ui/kit/ScreenCatalog.hpp"
#include "ui/writer-resolution/WriterResolutionSheet.hpp"

#include <QVBoxLayout>

namespace moorwick {
namespace {

WriterResolutionModel::Services idleServices() {
    WriterResolutionModel::Services s;
    s.detect = [](const std::string&) { return std::vector<WriterProcess>{}; };
    s.terminate = [](const std::vector<WriterProcess>&) { return std::vector<int32_t>{}; };
    s.quitParent = [](int32_t, const std::optional<std::string>&) { return 0; };
    s.wait = [](int) {};
    s.run = [](std::function<void()>, std::function<void()>) {};
    return s;
}

// A folder held by the helpers of one application, and by a shell.
QWidget* writerSample(bool afterAttempt) {
    WriterProcess helper{4711, "Code Helper", {"/Users/anna/Library/Application Support/Code/User/state.vscdb"}, 4700,
                         std::string("Visual Studio Code"), true, std::nullopt, std::nullopt};
    WriterProcess renderer{4712, "Code Helper (Renderer)", {"/Users/anna/Library/Application Support/Code/logs/main.log"},
                           4700, std::string("Visual Studio Code"), true, std::nullopt, std::nullopt};
    WriterProcess shell{5120, "python3", {"/Users/anna/Library/Application Support/Code/export.json"}, 5001,
                        std::string("zsh"), false, std::nullopt, std::nullopt};
    auto services = idleServices();
    std::vector<WriterProcess> processes{helper, renderer};
    if (afterAttempt) {
        // The shell's process was ended and came back under another number.
        services.terminate = [](const std::vector<WriterProcess>&) { return std::vector<int32_t>{}; };
        services.detect = [shell](const std::string&) {
            auto again = shell;
            again.pid = 5188;
            return std::vector<WriterProcess>{again};
        };
        services.run = [](std::function<void()> work, std::function<void()> then) {
            work();
            then();
        };
        processes = {shell};
    }
    auto model = WriterResolutionModel::make("/Users/anna/Library/Application Support/Code", processes, {}, services);
    auto* window = new QWidget();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* sheet = new WriterResolutionSheet(model, window);
    layout->addWidget(sheet);
    if (afterAttempt) model->terminateSelected();
    return window;
}

}  // namespace
}  // namespace moorwick

MOORWICK_SCREENS(KitScreens) {
    using namespace moorwick;
    catalog.add({"kit-writer-resolution", [] { return writerSample(false); }, true, {}});
    catalog.add({"kit-writer-resolution-restarted", [] { return writerSample(true); }, true, {}});
}
