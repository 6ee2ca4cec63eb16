/*
 * Derives the paths of the log's companion files by splitting the main log's path into folder,
 * base name and extension.
 */
#include "core/log/LogFileSet.hpp"

#include "platform/portable/PathComponents.hpp"

namespace moorwick {

LogFileSet LogFileSet::forMainLog(const std::string& mainLogFile) {
    std::string folder = path_components::parent(mainLogFile);
    std::string name = path_components::lastComponent(mainLogFile);
    std::string ext, base = name;
    // A dot at either end starts no extension: ".log" and "log." keep their whole name as the
    // base, while "a.b.txt" splits into "a.b" and "txt".
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        ext = name.substr(dot + 1);
        base = name.substr(0, dot);
    }
    std::string traceBase = base == "Moorwick_Log" ? "Moorwick_Trace" : base + "_Trace";
    auto withExt = [&](const std::string& b) { return ext.empty() ? b : b + "." + ext; };
    auto archiveName = [&](const std::string& b) { return ext.empty() ? b + ".1" : b + ".1." + ext; };
    // The root already ends in a slash, so "/x.txt" is archived as "/x.1.txt" and not "//x.1.txt".
    std::string prefix = folder == "/" ? "/" : folder + "/";
    return LogFileSet{mainLogFile,
                      prefix + archiveName(base),
                      prefix + withExt(traceBase),
                      prefix + archiveName(traceBase),
                      prefix + "." + base + ".lock",
                      prefix + "." + base + ".operations.json"};
}

}  // namespace moorwick
