#pragma once
// What the log records about an external drive: the volume's capacity and
// file system, the disk's interface from the disk tool, and the connection
// speed from the system profiler.
#include "core/diagnostics/DiagnosticCommand.hpp"
#include "core/log/LogWriter.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DriveFacts {
public:
    explicit DriveFacts(DiagnosticCommands commands) : commands_(std::move(commands)) {}

    LogDetails volumeInfo(const std::string& path) const;
    LogDetails diskInterfaceInfo(const std::string& path) const;
    LogDetails connectionSpeedInfo(const std::string& volumeName, const std::string& diskIdentifier,
                                   const std::string& physicalStore) const;
    // The first device (depth first, through "_items") whose name, BSD name,
    // media or volume names contain one of the terms; its speed fields.
    static std::optional<LogDetails> searchDeviceRecursive(const nlohmann::json& devices,
                                                           const std::vector<std::string>& searchTerms,
                                                           const std::string& type);

private:
    std::optional<nlohmann::json> runSystemProfiler(const std::string& dataType) const;

    DiagnosticCommands commands_;
};

}  // namespace moorwick
