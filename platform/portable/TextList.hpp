#pragma once
// Whether a list of texts holds one. Files that want the short name bring it
// in with a using-declaration; one definition keeps the files of a library
// compilable together.
#include <algorithm>
#include <string>
#include <vector>

namespace moorwick::text_list {

inline bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace moorwick::text_list
