/*
 * Path standardizing goes to volume_facts, while trimming and searching pass through QString, so
 * that white space and letter case follow Unicode.
 */
#include "ui/custom-dirs/CustomDirsModelSupport.hpp"

#include "platform/volumes/VolumeFacts.hpp"

#include <QString>

namespace moorwick::custom_dirs_support {

std::string standardized(const std::string& path) { return volume_facts::standardizedPath(path); }

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// An empty query matches every text.
bool containsIgnoringCase(const std::string& text, const std::string& query) {
    return QString::fromStdString(text).contains(QString::fromStdString(query), Qt::CaseInsensitive);
}

}  // namespace moorwick::custom_dirs_support
