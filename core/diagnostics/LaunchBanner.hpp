#pragma once
// What the log records when the program starts (the launch banner and the
// system block) and when an external drive is chosen (the drive's facts,
// gathered on a queue of their own because the system tools they ask can be
// slow).
#include "core/diagnostics/DiagnosticCommand.hpp"

#include <memory>
#include <string>

namespace moorwick {

class AppLogger;
class SerialQueue;

class LaunchBanner {
public:
    static LaunchBanner& shared();  // for the shared log
    LaunchBanner(AppLogger& logger, DiagnosticCommands commands = {});
    ~LaunchBanner();  // finishes the drive facts still queued
    LaunchBanner(const LaunchBanner&) = delete;
    LaunchBanner& operator=(const LaunchBanner&) = delete;

    void logLaunchSession();
    void logSystemInfo();
    // Returns at once; the DISK entry follows once the tools have answered.
    void logExternalDriveInfo(const std::string& path);

private:
    AppLogger& logger_;
    DiagnosticCommands commands_;
    std::unique_ptr<SerialQueue> diagnosticQueue_;
};

}  // namespace moorwick
