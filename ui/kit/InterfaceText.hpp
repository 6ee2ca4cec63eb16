#pragma once
// Interface texts in the user's language: Chinese source texts looked up in
// the translation tables, formats filled after translation, and the layout
// direction of the chosen language.
#include <QString>

#include <string>
#include <vector>

namespace moorwick {

// The source text in the interface language.
QString localizedText(const char* source);
QString localizedText(const std::string& source);
// The translated template filled with the arguments ("%@", "%lld" and the
// positional forms).
QString localizedTextFormat(const char* source, const std::vector<std::string>& arguments);

// Right to left for the languages written that way.
Qt::LayoutDirection interfaceLayoutDirection();
// Lays the whole application out in that direction: every widget that has
// no direction of its own follows (called whenever the language changes).
void applyInterfaceLayoutDirection();
// The direction above and Qt's own texts (the file panel's labels, the
// standard buttons) in the interface language, from the translations the
// system's Qt ships; left in Qt's English where the system has none for it.
// Returns whether a table of Qt's is loaded.
bool applyInterfaceLanguage();
// A file system path as a right-to-left line must show it: held left to
// right at both ends, so that its leading and trailing slashes stay with it
// instead of moving to the other end of the path. Unchanged left to right.
QString displayedPath(const QString& path);
// A path or a name set into a label on its own, as one line
// (`oneLineText`) and isolated as a value filled into a sentence is
// (`isolatedValue`): a path reads from its first slash, a name in the
// direction of its first letter.
QString displayedValue(const std::string& value);

// The short names views use for these texts (not "tr": inside a QObject
// that name is QObject::tr, which knows nothing of the string tables). A
// view takes them into its own anonymous namespace by a using-declaration,
// never by a definition of its own: the library is built a batch of files
// at a time, and two files' definitions of one name would clash there.
namespace interface_text {
inline QString q(const std::string& text) { return QString::fromStdString(text); }
inline QString translated(const char* source) { return localizedText(source); }
inline QString localizedQ(const char* source) { return localizedText(source); }
}  // namespace interface_text

}  // namespace moorwick
