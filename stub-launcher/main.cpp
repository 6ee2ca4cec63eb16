// Gantrel, the stub launcher: the executable of every stub portal.
//
//   launcher [documents...] [--url <url>]...   open the portal (its real application)
//   launcher --storage-missing                 only say that the external storage is not connected
//
// The first process of a portal receives the portal's events; a later one
// hands its documents and URLs to it and ends. The exit status is 0.
#include "platform/events/AppleEvents.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "stub-launcher/launcher/AppDelegate.hpp"
#include "stub-launcher/launcher/PortalDialog.hpp"
#include "stub-launcher/launcher/StubLog.hpp"
#include "stub-launcher/shared/PortalLocalizedStrings.hpp"

#include <csignal>
#include <cstdio>
#include <thread>

using namespace moorwick;
using Strings = PortalLocalizedStrings;

namespace {

// How long a library image may take to be prepared, and how long a later
// launcher waits for the first one to take its events.
constexpr auto helperLimit = std::chrono::minutes(3);
constexpr auto forwardLimit = std::chrono::seconds(30);

void showAlone(const std::string& key, const std::string& detail = {}) {
    auto languages = Strings::preferredLanguages();
    std::string message = Strings::text(key, languages);
    if (!detail.empty()) message = Strings::text(Strings::cannotOpen, languages) + "\n\n" + detail + "\n\n" + message;
    portal_dialog::show(message, Strings::text(Strings::okButton, languages), systemUnifiedLog());
}

int runFirst(const std::string& bundlePath, AppleEventServer* server, const std::vector<AppleEvent>& events) {
    stub::StubRunLoop loop;
    stub::AppDelegate delegate(PortalBundle(bundlePath), stub::StubServices::live(helperLimit), loop);
    if (server) loop.serve(server, [&](const AppleEvent& e) { return delegate.handle(e); });
    // What this process was started with arrives before the first turn, as
    // the system's launch event does.
    for (const auto& event : events.empty() ? std::vector<AppleEvent>{AppleEvent::openApplication()} : events)
        loop.post([&delegate, event] { delegate.handle(event); });
    delegate.start();
    int status = loop.run();
    if (status != 0 && !delegate.finished())
        stub_log::error(systemUnifiedLog(), "Event loop stopped: %d", {std::to_string(status)});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const auto& a : arguments)
        if (a == "--storage-missing") {
            showAlone(Strings::storageMissing);
            return 0;
        }
    auto bundle = currentBundlePath();
    if (!bundle) {
        showAlone(Strings::storageMissing);
        return 0;
    }
    const auto events = appleEventsFromArguments(arguments);
    const auto deadline = std::chrono::steady_clock::now() + forwardLimit;
    while (true) {
        std::unique_ptr<AppleEventServer> server;
        try {
            server = AppleEventServer::claim(*bundle);
            if (server) return runFirst(*bundle, server.get(), events);
        } catch (const Error& e) {
            // Without a channel this process still serves its own request.
            stub_log::error(systemUnifiedLog(), "Event channel unavailable: %{public}s", {e.description()});
            return runFirst(*bundle, nullptr, events);
        }
        auto toSend = events.empty() ? std::vector<AppleEvent>{AppleEvent::reopenApplication()} : events;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto delivery = deliverAppleEvents(*bundle, toSend, std::max(left, std::chrono::milliseconds(1)));
        if (delivery.outcome == AppleEventDelivery::Outcome::delivered) {
            for (int32_t answer : delivery.answers)
                if (answer != 0) {
                    std::fprintf(stderr, "launcher: the running launcher refused the request (%d)\n", answer);
                    return 1;
                }
            return 0;
        }
        // A launcher that is ending answers nothing; the next attempt takes its place.
        bool retry = delivery.outcome == AppleEventDelivery::Outcome::noReceiver || delivery.answers.empty();
        if (!retry || std::chrono::steady_clock::now() >= deadline) {
            showAlone(Strings::launchIncomplete, PortalBundle(*bundle).readRealAppPath());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
