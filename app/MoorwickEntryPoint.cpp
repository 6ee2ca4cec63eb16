#include "app/MoorwickEntryPoint.hpp"

#include "app/BrackwellApp.hpp"
#include "core/log/AppLogger.hpp"
#include "app/ProgramServices.hpp"
#include "agents/ContainerMountAgentInstaller.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "updates/guardian/UpdateRecoveryAgent.hpp"
#include "volumes/library-image/AppLibraryImageFileAccess.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

#include <cstdio>

namespace moorwick::entry_point {

ProcessRole roleFor(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments)
        if (argument == "--update-agent") return ProcessRole::updateAgent;
    // The helper roles name themselves first; only a program that would
    // otherwise show its window becomes the disk maintenance agent.
    if (arguments.size() >= 2) {
        const std::string& first = arguments[1];
        if (first == "--privileged-app-transfer") return ProcessRole::privilegedAppTransfer;
        if (first == "--privileged-data-cleanup") return ProcessRole::privilegedDataCleanup;
        if (first == "--inspect-library-image") return ProcessRole::inspectLibraryImage;
        if (first == "--mount-library-share") return ProcessRole::mountLibraryShare;
        if (first == "--prepare-image-launch") return ProcessRole::prepareImageLaunch;
    }
    for (const auto& argument : arguments)
        if (argument == "--mount-agent") return ProcessRole::mountAgent;
    return ProcessRole::graphicalApplication;
}

namespace {

// Every instance that may write the program's records declares so first:
// the others' writes wait for a declaration they can check.
void registerAsWriter() {
    try {
        WriterAdmission::registerCurrentWriter();
    } catch (const Error& error) {
        LogDetails details{{"error_code", "WRITER-ADMISSION-FAILED"}};
        for (auto& detail : AppLogger::errorDetails(error, "error")) details.push_back(detail);
        AppLogger::shared().logContext("当前 Moorwick 未取得写入资格", details, LogLevel::error);
    }
}

}  // namespace

void installServicesFor(ProcessRole role) {
    switch (role) {
        case ProcessRole::graphicalApplication:
            program_services::installRelocationIntegration();
            program_services::installAgentHooks();
            return;
        case ProcessRole::mountAgent:
            program_services::installAgentHooks();
            return;
        case ProcessRole::updateAgent:
            // The guardian refreshes the portals of the applications it
            // updates: a stub of an application in the library image keeps
            // what its launcher needs to bring the image back.
            program_services::installRelocationIntegration();
            return;
        case ProcessRole::prepareImageLaunch:
            // The data volumes it mounts get their shortcuts back as well.
            program_services::installDataShortcutUpdates();
            return;
        case ProcessRole::privilegedAppTransfer:
        case ProcessRole::privilegedDataCleanup:
        case ProcessRole::inspectLibraryImage:
        case ProcessRole::mountLibraryShare:
            return;
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    const ProcessRole role = roleFor(arguments);
    switch (role) {
        case ProcessRole::graphicalApplication:
            installServicesFor(role);
            registerAsWriter();
            return BrackwellApp::run(argc, argv);
        case ProcessRole::mountAgent:
            registerAsWriter();
            installServicesFor(role);
            agents::ContainerMountAgentInstaller::runAgentAndExit();
        case ProcessRole::privilegedAppTransfer:
        case ProcessRole::privilegedDataCleanup:
            // These roles are handled before this point (main); reaching here
            // means the request was not one this build can run.
            std::fprintf(stderr, "Moorwick: the privileged request could not be run\n");
            return 1;
        case ProcessRole::updateAgent:
            installServicesFor(role);
            UpdateRecoveryAgent::runAndExit();
        case ProcessRole::inspectLibraryImage:
            // One read-only check for another process of the program.
            return AppLibraryImageFileAccess::runIfRequested(arguments).value_or(2);
        case ProcessRole::mountLibraryShare:
            // One share mounted for another process of the program.
            return AppLibraryImageRecovery::runNetworkMountIfRequested(arguments).value_or(2);
        case ProcessRole::prepareImageLaunch:
            // A stub's launcher waits for this before it starts its application.
            installServicesFor(role);
            return library_image::PortalImageLaunchPreparation::runIfRequested(arguments).value_or(1);
    }
    return 0;
}

}  // namespace moorwick::entry_point
