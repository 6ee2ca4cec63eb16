/*
 * Keeps one process-wide set of hooks, filled by `install` and read by the other functions, which
 * fall back to the bare widget while a hook is empty. `contentOf` and `welcomeOf` undo the
 * framing: they test the widget itself, then search its descendants.
 */
#include "ui/main-window/WindowSamples.hpp"

namespace moorwick::window_samples {
namespace {

struct Installed {
    Pages pages;
    Frame frame;
    WelcomeFrame welcome;
};

Installed& installed() {
    // Allocated on first use and never deleted, so the stored functions are not destroyed at
    // program exit.
    static Installed* kept = new Installed();
    return *kept;
}

}  // namespace

void install(Pages pages, Frame frame, WelcomeFrame welcome) {
    installed() = {std::move(pages), std::move(frame), std::move(welcome)};
}

const Pages& pages() { return installed().pages; }

QWidget* framed(ContentView* content) { return installed().frame ? installed().frame(content) : content; }

ContentView* contentOf(QWidget* sample) {
    if (auto* content = dynamic_cast<ContentView*>(sample)) return content;
    return sample ? sample->findChild<ContentView*>() : nullptr;
}

QWidget* welcomeWindow(WelcomePresentationMode mode, WelcomeViewOptions options) {
    if (installed().welcome) return installed().welcome(std::move(mode), std::move(options));
    auto* view = new WelcomeView(std::move(mode), [] {}, std::move(options));
    view->resize(view->sizeHint());
    return view;
}

WelcomeView* welcomeOf(QWidget* sample) {
    if (auto* view = dynamic_cast<WelcomeView*>(sample)) return view;
    // The flow is no QObject class of its own: found by its C++ type.
    for (auto* child : sample ? sample->findChildren<QWidget*>() : QList<QWidget*>())
        if (auto* view = dynamic_cast<WelcomeView*>(child)) return view;
    return nullptr;
}

}  // namespace moorwick::window_samples
