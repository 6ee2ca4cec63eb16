#pragma once
// The system's user notifications: asking whether the program may show them,
// showing one at once, and hearing when the user clicks one. On Linux this is
// the desktop's notification service (org.freedesktop.Notifications on the
// session bus); tests install a double.
#include <functional>
#include <map>
#include <string>

namespace moorwick::user_notifications {

enum class Authorization { notDetermined, denied, authorized, unavailable };

struct Request {
    // A second request with the same identifier replaces the first.
    std::string identifier;
    std::string title;
    std::string body;
    std::map<std::string, std::string> userInfo;
};

// Receives the user information of a notification the user clicked.
using ResponseHandler = std::function<void(const std::map<std::string, std::string>& userInfo)>;

class Center {
public:
    virtual ~Center() = default;
    virtual Authorization authorizationStatus() = 0;
    // Throws moorwick::Error when the question cannot be asked.
    virtual bool requestAuthorization() = 0;
    // Shows the notification now; throws moorwick::Error when it is refused.
    virtual void add(const Request& request) = 0;
    // Clicks are reported on a thread of the center's own.
    virtual void setResponseHandler(ResponseHandler handler) = 0;

    // The system's center, or the double a test installed.
    static Center& current();
    // Installs a double; nullptr restores the system's.
    static void setCurrent(Center* center);
};

}  // namespace moorwick::user_notifications
