#pragma once
// The program's own window around the main window's sample screens: its
// menu bar, its size, and the pages its sidebar offers (window_samples).
namespace moorwick::screens {

// Installs the program's pages and window for the samples of this process.
void installProgramWindow();

}  // namespace moorwick::screens
