#pragma once
// What the library image tests share: the number of the identity check the
// log last reported, read from the log as a person would.
#include "core/log/AppLogger.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace moorwick::test {

inline std::string lastLoggedCheck() {
    AppLogger::shared().drain();
    std::ifstream in(AppLogger::shared().logFileURL());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "check_line: ";
    const size_t at = log.rfind(key);
    if (at == std::string::npos) return "none";
    const size_t end = log.find_first_of("\r\n", at);
    return log.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace moorwick::test
