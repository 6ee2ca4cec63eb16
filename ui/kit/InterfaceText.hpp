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

}  // namespace moorwick
