#pragma once
// The high-level events an application receives from the system: launch,
// reopen, open documents and open URL. Each application bundle has one event
// channel, a socket of the user's private runtime folder named after the
// bundle's resolved path: the first process of the bundle claims it and
// receives every later request; a later process of the same bundle, or the
// workspace opening the bundle, delivers its events there and waits (bounded)
// for the answer of each. Both ends check that the other belongs to the user.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick {

struct AppleEvent {
    enum class Kind { openApplication, reopenApplication, openDocuments, getURL };

    // One item of the direct object: a file URL, or another value that has none.
    struct Item {
        std::optional<std::string> fileURL;
        std::string text;
        bool operator==(const Item&) const = default;
    };

    Kind kind = Kind::openApplication;
    // The items of an open-documents event; absent when it carries none.
    std::optional<std::vector<Item>> directObject;
    // The string of an open-URL event.
    std::optional<std::string> url;

    bool operator==(const AppleEvent&) const = default;

    static AppleEvent openApplication() { return {Kind::openApplication, std::nullopt, std::nullopt}; }
    static AppleEvent reopenApplication() { return {Kind::reopenApplication, std::nullopt, std::nullopt}; }
    static AppleEvent openDocuments(const std::vector<std::string>& paths);
    static AppleEvent getURL(std::string url) { return {Kind::getURL, std::nullopt, std::move(url)}; }

    // The event class and identifier the system gives it ("aevt"/"odoc", "GURL"/"GURL").
    const char* eventClass() const;
    const char* eventID() const;

    std::string encoded() const;
    // Throws std::invalid_argument on a message that is not an event.
    static AppleEvent decode(const std::string& line);
};

// The answer of a handler that could not take its event's direct object.
inline constexpr int32_t errAECoercionFail = -1700;

// What a process's arguments ask of its bundle: documents (paths and file
// URLs) in one open-documents event, each "--url <string>" as an open-URL
// event; nothing when there are none.
std::vector<AppleEvent> appleEventsFromArguments(const std::vector<std::string>& arguments);

namespace apple_event_channel {
// The user's private folder of event channels: $XDG_RUNTIME_DIR when it is
// the user's own folder closed to others, else "moorwick-events-<uid>" in the
// temporary folder, created 0700 and checked the same way. Throws moorwick::Error.
std::string directory();
// The channel of the bundle at `bundlePath` (its links resolved).
std::string socketPath(const std::string& bundlePath);
}  // namespace apple_event_channel

// The receiving end of a bundle's channel, held by its first process.
class AppleEventServer {
public:
    using Handler = std::function<int32_t(const AppleEvent&)>;

    // Claims the channel; nullptr when another process of the user holds it.
    // Throws moorwick::Error when the channel cannot be made.
    static std::unique_ptr<AppleEventServer> claim(const std::string& bundlePath);
    ~AppleEventServer();
    AppleEventServer(const AppleEventServer&) = delete;
    AppleEventServer& operator=(const AppleEventServer&) = delete;

    // Ready to accept when readable.
    int descriptor() const { return listening_; }
    // Serves one waiting sender: every event it sends goes to `handler`,
    // whose answer is sent back, until the sender closes. Senders of another
    // user are turned away. Returns at once when nobody is waiting.
    void serveOne(const Handler& handler);

private:
    AppleEventServer(int lock, int listening, std::string socketPath);
    int lock_;
    int listening_;
    std::string socketPath_;
};

// Delivering events to a bundle's running process.
struct AppleEventDelivery {
    enum class Outcome { delivered, noReceiver, noAnswer };
    Outcome outcome = Outcome::noReceiver;
    std::vector<int32_t> answers;  // one per event, when delivered
    pid_t receiver = 0;
};

AppleEventDelivery deliverAppleEvents(const std::string& bundlePath, const std::vector<AppleEvent>& events,
                                      std::chrono::milliseconds timeout);

}  // namespace moorwick
