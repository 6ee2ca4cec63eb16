#pragma once
// Names and texts that come from outside (volumes, applications, folders,
// processes, errors, addresses) are shown as they are written, never read as
// markup: Qt reads any text that looks like markup as rich text in a label
// (AutoText), a message box (whose labels also open links) and a tooltip.
// Installed on the application, the policy makes every label that did not
// ask for rich text a plain one when it is first laid out, and shows the
// tooltip each widget, menu or list chooses as plain text. Texts
// meant to be rich (the release notes, styled sheets) say so
// (Qt::RichText) and escape what they hold.
#include <QString>

class QApplication;

namespace moorwick::plain_text_policy {

void install(QApplication& application);
// The markup of a tooltip that shows `text` exactly as written.
QString toolTipMarkup(const QString& text);

}  // namespace moorwick::plain_text_policy
