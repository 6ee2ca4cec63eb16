#include "stub-launcher/launcher/AppDelegate.hpp"

#include "platform/portable/TextTemplate.hpp"
#include "platform/workspace/Workspace.hpp"
#include "stub-launcher/launcher/ImageLaunchHelper.hpp"
#include "stub-launcher/launcher/PortalDialog.hpp"
#include "stub-launcher/launcher/StubLog.hpp"
#include "stub-launcher/shared/PortalLocalizedStrings.hpp"
#include "stub-launcher/shared/TauriUpdateSupport.hpp"

#include <cctype>
#include <sys/stat.h>
#include <thread>

namespace moorwick::stub {
namespace {

using Strings = PortalLocalizedStrings;

std::string describe(const std::exception& e) {
    if (const auto* failure = dynamic_cast<const ApplicationLaunchGate::Failure*>(&e))
        return failure->failureCase() == ApplicationLaunchGate::Failure::Case::busy ? "busy" : "inspection";
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->description();
    return e.what();
}

bool isBusy(const std::exception& e) {
    const auto* failure = dynamic_cast<const ApplicationLaunchGate::Failure*>(&e);
    return failure && failure->failureCase() == ApplicationLaunchGate::Failure::Case::busy;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool isValidURLText(const std::string& text) {
    if (text.empty()) return false;
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=%";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || !(std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string::npos)) return false;
        if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                         !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
            return false;
    }
    return true;
}

StubServices StubServices::live(std::chrono::milliseconds helperLimit) {
    StubServices s;
    s.log = &systemUnifiedLog();
    s.languages = Strings::preferredLanguages();
    UnifiedLogSink* log = s.log;
    s.showDialog = [log](const std::string& message, const std::string& button) {
        portal_dialog::show(message, button, *log);
    };
    s.open = [](const std::string& application, const std::vector<std::string>& urls, const Environment& environment) {
        workspace::OpenConfiguration configuration;
        configuration.environment = environment;
        return workspace::openApplication(application, urls, configuration);
    };
    s.runHelper = [helperLimit](const std::string& helper, const std::string& portal) {
        switch (ImageLaunchHelper::run(helper, portal, helperLimit)) {
        case ImageLaunchHelper::Outcome::ready: return HelperOutcome::ready;
        case ImageLaunchHelper::Outcome::notReady: return HelperOutcome::notReady;
        case ImageLaunchHelper::Outcome::timedOut: return HelperOutcome::timedOut;
        }
        return HelperOutcome::notReady;
    };
    s.acquireLaunchLease = [](const std::string& identifier) {
        return ApplicationLaunchGate::acquire(identifier, false);
    };
    s.tauriTemporaryDirectory = [](const std::string& application, const std::string& identifier) {
        return TauriUpdateSupport::temporaryDirectory(application, identifier, false);
    };
    return s;
}

AppDelegate::AppDelegate(PortalBundle bundle, StubServices services, StubRunLoop& loop)
    : bundle_(std::move(bundle)),
      services_(std::move(services)),
      loop_(loop),
      startedAt_(std::chrono::steady_clock::now()) {}

UnifiedLogSink& AppDelegate::log() const { return services_.log ? *services_.log : systemUnifiedLog(); }

std::string AppDelegate::text(const std::string& key) const { return Strings::text(key, services_.languages); }

int64_t AppDelegate::elapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt_).count();
}

void AppDelegate::showDialog(const std::string& message) {
    // The dialog waits for the user on a thread of its own: the main thread
    // goes on answering, so a second open while the dialog is up gets its
    // own answer at once instead of waiting behind this one.
    ++pendingRequests_;
    std::thread([this, message, button = text(Strings::okButton), show = services_.showDialog] {
        show(message, button);
        loop_.post([this] {
            --pendingRequests_;
            finishCheck();
        });
    }).detach();
}

// The application as the person sees it (the portal's name) and the drive
// its real place is on, when that place is on a drive: a person learns which
// drive to plug in.
void AppDelegate::showStorageMissing() {
    failed_ = true;
    storageMissing_ = true;
    std::string drive;
    const std::string real = bundle_.readRealAppPath();
    const std::string volumes = "/Volumes/";
    if (real.rfind(volumes, 0) == 0) drive = real.substr(volumes.size(), real.find('/', volumes.size()) - volumes.size());
    std::string name = bundle_.path();
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    name = name.substr(name.find_last_of('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
    if (drive.empty() || name.empty()) return showDialog(text(Strings::storageMissing));
    const std::string named = text(Strings::storageMissingNamed);
    showDialog(fillTemplate(named, {name, drive}).value_or(named));
}

void AppDelegate::start() {
    loop_.post([this] {
        canTerminate_ = true;
        if (!receivedOpenRequest_) openRealApplication({});
        finishCheck();
    });
}

void AppDelegate::finishCheck() {
    if (canTerminate_ && pendingRequests_ == 0) {
        finished_ = true;
        loop_.stop();
    }
}

int32_t AppDelegate::handle(const AppleEvent& event) {
    switch (event.kind) {
    case AppleEvent::Kind::openApplication: handleLaunch(); return 0;
    case AppleEvent::Kind::reopenApplication: handleReopen(); return 0;
    case AppleEvent::Kind::openDocuments: return handleDocuments(event);
    case AppleEvent::Kind::getURL: return handleURL(event);
    }
    return errAECoercionFail;
}

void AppDelegate::handleLaunch() {
    if (receivedOpenRequest_ || failed_) return;
    openRealApplication({});
}

void AppDelegate::handleReopen() {
    // The user opened the portal again. A missing storage may have come back
    // since, and either way this attempt deserves its own answer.
    if (storageMissing_) return openRealApplication({});
    handleLaunch();
}

int32_t AppDelegate::handleDocuments(const AppleEvent& event) {
    if (!event.directObject || event.directObject->empty()) return errAECoercionFail;
    std::vector<std::string> urls;
    for (const auto& item : *event.directObject) {
        if (!item.fileURL) return errAECoercionFail;
        urls.push_back(*item.fileURL);
    }
    openRealApplication(urls);
    return 0;
}

int32_t AppDelegate::handleURL(const AppleEvent& event) {
    if (!event.url || !isValidURLText(*event.url)) return errAECoercionFail;
    openRealApplication({*event.url});
    return 0;
}

void AppDelegate::openRealApplication(const std::vector<std::string>& urls) {
    receivedOpenRequest_ = true;
    // Missing storage is no final verdict: every later request looks again.
    if (storageMissing_) failed_ = storageMissing_ = false;
    if (!storagePrepared_) {
        prepareStorage(urls);
        return;
    }
    stub_log::info(log(), "Forwarding launch; URLs: %ld, elapsed ms: %ld",
                   {std::to_string(urls.size()), std::to_string(elapsedMilliseconds())});
    const std::string path = bundle_.readRealAppPath();
    // A relative or untrusted path counts as missing: the portal's files
    // decide what runs, so they must be the user's own.
    if (path.empty() || !exists(path)) {
        stub_log::error(log(), "Target missing: %{public}s", {path});
        showStorageMissing();
        return;
    }
    std::shared_ptr<ApplicationLaunchGate::Lease> lease;
    try {
        // The application found at the path must be the one the portal was made for.
        std::optional<std::string> identifier;
        if (auto info = plist::Value::tryReadFile(path + "/Contents/Info.plist"))
            identifier = info->string("CFBundleIdentifier");
        auto expected = bundle_.infoString(PortalBundle::targetIdentifierKey);
        if (!identifier || identifier->empty() || !expected || *expected != *identifier)
            throw ApplicationLaunchGate::Failure(ApplicationLaunchGate::Failure::Case::inspection);
        lease = services_.acquireLaunchLease(*identifier);
    } catch (const std::exception& e) {
        failed_ = true;
        stub_log::error(log(), "Launch protection rejected forwarding: %{public}s", {describe(e)});
        showDialog(ApplicationLaunchGate::message(isBusy(e), services_.languages));
        return;
    }
    ++pendingRequests_;
    StubServices::Environment environment;
    if (bundle_.infoIsTrue("MoorwickTauriLaunchSupport"))
        if (auto identifier = bundle_.infoString(PortalBundle::targetIdentifierKey))
            if (auto directory = services_.tauriTemporaryDirectory(path, *identifier))
                environment["TMPDIR"] = *directory + "/";
    // The lease travels with the request until its answer has been handled
    // on the main thread, so no data operation starts while the open is in flight.
    std::thread([this, path, urls, environment, lease, open = services_.open] {
        pid_t process = 0;
        std::optional<std::string> error;
        try {
            process = open(path, urls, environment);
        } catch (const std::exception& e) {
            error = describe(e);
        }
        loop_.post([this, path, process, error, lease] {
            --pendingRequests_;
            const bool success = !error && process > 0;
            stub_log::info(log(), "Launch completed; success: %{bool}d, elapsed ms: %ld",
                           {success ? "true" : "false", std::to_string(elapsedMilliseconds())});
            if (!success && !failed_) {
                failed_ = true;
                stub_log::error(log(), "Launch failed: %{public}s", {error ? *error : "nil"});
                showDialog(text(Strings::cannotOpen) + "\n\n" + path + "\n\n" +
                           (error ? *error : text(Strings::launchIncomplete)));
            }
            finishCheck();
        });
    }).detach();
}

void AppDelegate::prepareStorage(const std::vector<std::string>& urls) {
    if (failed_) return;
    waitingRequests_.push_back(urls);
    if (preparingStorage_) return;
    preparingStorage_ = true;
    // Without a trustworthy Info.plist nobody can say whether the portal needs
    // its library image: the launch stops as if the storage were missing.
    if (!bundle_.infoIsTrusted()) return finishPreparation(false);
    const plist::Value* helperValue = bundle_.info(PortalBundle::launchHelperKey);
    if (!helperValue || !helperValue->isString()) return finishPreparation(true);
    const std::string helper = *helperValue->stringValue();
    // Only the installed main program is ever started as the helper.
    if (!PortalBundle::isInstalledMainProgram(helper)) {
        stub_log::error(log(), "Image launch helper unavailable: %{public}s", {"not the installed Moorwick: " + helper});
        return finishPreparation(false);
    }
    auto identifier = bundle_.infoString(PortalBundle::targetIdentifierKey);
    if (!identifier || identifier->empty()) return rejectPreparation(false);
    try {
        preparationLease_ = services_.acquireLaunchLease(*identifier);
    } catch (const std::exception& e) {
        return rejectPreparation(isBusy(e));
    }
    ++pendingRequests_;
    std::thread([this, helper, portal = bundle_.path(), run = services_.runHelper] {
        StubServices::HelperOutcome outcome = StubServices::HelperOutcome::notReady;
        std::optional<std::string> startFailure;
        try {
            outcome = run(helper, portal);
        } catch (const std::exception& e) {
            startFailure = describe(e);
        }
        loop_.post([this, outcome, startFailure] {
            if (startFailure) stub_log::error(log(), "Image launch helper unavailable: %{public}s", {*startFailure});
            if (outcome == StubServices::HelperOutcome::timedOut)
                stub_log::error(log(), "Image launch helper did not finish in time");
            --pendingRequests_;
            finishPreparation(!startFailure && outcome == StubServices::HelperOutcome::ready);
        });
    }).detach();
}

void AppDelegate::rejectPreparation(bool busy) {
    failed_ = true;
    waitingRequests_.clear();
    showDialog(ApplicationLaunchGate::message(busy, services_.languages));
}

void AppDelegate::finishPreparation(bool succeeded) {
    preparingStorage_ = false;
    auto taken = std::move(waitingRequests_);
    waitingRequests_.clear();
    if (succeeded) {
        storagePrepared_ = true;
        for (const auto& request : taken) {
            if (failed_) break;
            openRealApplication(request);
        }
    } else {
        // Ending the lease now lets the main program's data operations go on;
        // nothing of this launch will run.
        preparationLease_.reset();
        showStorageMissing();
    }
    finishCheck();
}

}  // namespace moorwick::stub
