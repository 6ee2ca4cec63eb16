#include "tools/screens/ProgramWindow.hpp"

#include "app/BrackwellApp.hpp"
#include "app/ProgramServices.hpp"
#include "ui/main-window/WindowSamples.hpp"

#include <QCloseEvent>

namespace moorwick::screens {
namespace {

// The program's window holding a sample's content or guided flow. The
// content shows the state the sample gave it: the first appearance does not
// start the scans and watches the program's window starts, and closing the
// sample closes it rather than asking the program to quit.
class SampleWindow : public MainWindow {
public:
    explicit SampleWindow(ContentView* content) : MainWindow([content] { return content; }) { sized(); }
    SampleWindow(WelcomePresentationMode mode, WelcomeViewOptions options)
        // Finished, the flow gives way to the window's content with the program's pages.
        : MainWindow(
              [] {
                  ContentViewServices services;
                  services.pages = program_services::pages();
                  return new ContentView(services);
              },
              std::move(mode), std::move(options)) {
        sized();
    }

protected:
    void showEvent(QShowEvent* event) override { QMainWindow::showEvent(event); }
    void closeEvent(QCloseEvent* event) override { event->accept(); }

private:
    // The size the program opens its window at on a screen large enough.
    void sized() { resize(1200, 780); }
};

}  // namespace

void installProgramWindow() {
    window_samples::install(
        program_services::pages(), [](ContentView* content) -> QWidget* { return new SampleWindow(content); },
        [](WelcomePresentationMode mode, WelcomeViewOptions options) -> QWidget* {
            return new SampleWindow(std::move(mode), std::move(options));
        });
}

}  // namespace moorwick::screens
