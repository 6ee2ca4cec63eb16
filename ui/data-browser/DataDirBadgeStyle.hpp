#pragma once
// How the data views colour a folder's priority and a status key: the
// priority badge's colour and word, and the status badge's symbol and
// colours, chosen by the exact untranslated key.
#include "data/model/DataDirPriority.hpp"
#include "ui/data-browser/NamedColor.hpp"

#include <string>

namespace moorwick::data_dir_badge {

struct PriorityStyle {
    std::string color;  // red, orange, blue
    std::string text;   // translated
};
PriorityStyle priority(DataDirPriority priority);

struct StatusStyle {
    std::string symbol;
    NamedColor foreground;
    NamedColor background;
    bool operator==(const StatusStyle&) const = default;
};
// A key the table does not list (also any text that is no key) is gray with a question mark.
StatusStyle status(const std::string& key);

}  // namespace moorwick::data_dir_badge
