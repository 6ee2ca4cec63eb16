#pragma once
// The program's file panels (Qt's own, never the desktop's: the panel must
// be laid out like the rest of the window and keep its paths readable) in
// the interface language's direction, with the paths it shows (the folder
// it looks in, the typed name, the sizes and dates of its list) held left to
// right inside a right-to-left panel.
class QFileDialog;

namespace moorwick {

void prepareFolderPanel(QFileDialog& panel);

}  // namespace moorwick
