#pragma once
// The desktop notification service of a world (the system's notification
// center): org.freedesktop.Notifications on the world's session bus, started
// by bus activation. It shows nothing; it records every notification it is
// given, one JSON object per line, so that tests and a person can see what
// the program announced, and it can play a click on one of them.
#include <string>

namespace moorwick::host {

class NotificationRecorder {
public:
    // The bus name the recorder owns.
    static constexpr const char* busName = "org.freedesktop.Notifications";
    // Where it records: the user's runtime folder.
    static std::string recordPath();
    // Serves the bus until it goes away. Does not return on success.
    [[noreturn]] static void run();
};

}  // namespace moorwick::host
