#pragma once
// What a sample screen of the main window takes from the program when the
// screens' renderer has it (tools/screens installs it, from the program's own
// services): the pages the window offers beside the applications page, so a
// sample's sidebar lists what the program's does, and the program's window
// around a sample's content or guided flow, with its menu bar. Without a renderer's, a
// sample is the content or the flow alone, the content with the
// applications page only.
#include "ui/main-window/ContentView.hpp"
#include "ui/onboarding/WelcomeView.hpp"

#include <functional>

namespace moorwick::window_samples {

using Pages = decltype(ContentViewServices::pages);
using Frame = std::function<QWidget*(ContentView* content)>;
using WelcomeFrame = std::function<QWidget*(WelcomePresentationMode mode, WelcomeViewOptions options)>;

void install(Pages pages, Frame frame, WelcomeFrame welcome);
const Pages& pages();
// The program's window holding `content` (which it takes), or `content` itself.
QWidget* framed(ContentView* content);
// The content of a sample, framed or not.
ContentView* contentOf(QWidget* sample);
// The program's window showing the guided flow in `mode`, or the flow alone.
QWidget* welcomeWindow(WelcomePresentationMode mode, WelcomeViewOptions options);
// The flow of a sample, framed or not.
WelcomeView* welcomeOf(QWidget* sample);

}  // namespace moorwick::window_samples
