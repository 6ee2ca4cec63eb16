// User notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). The service shows what
// it is given; it has no permission of its own to ask for, so a reachable
// service means "authorized" and no service means "unavailable". A click
// arrives as the service's ActionInvoked signal for the notification's id.
#include "platform/portable/Error.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace moorwick::user_notifications {
namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interfaceName = "org.freedesktop.Notifications";
// Bounds how long a synchronous call can block the calling thread: five seconds.
constexpr int callTimeoutMs = 5000;
// Hints carry the request's identifier and user information to the service.
constexpr const char* hintPrefix = "x-moorwick-";

// Takes ownership of the error: its text is copied before it is freed. Null stands for a missing
// bus connection.
Error notificationError(GError* error) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return Error("Moorwick.UserNotifications", 1, "系统通知服务拒绝了通知：%@", {text});
}

// add() remembers the id the service gave each notification together with its user information;
// onAction() later looks that id up on the listening thread and hands the information to the
// handler. mutex_ guards both maps and the handler and is held neither during a bus call nor while
// the handler runs.
class FreedesktopCenter : public Center {
public:
    Authorization authorizationStatus() override {
        GDBusConnection* bus = connection();
        if (!bus) return Authorization::unavailable;
        GError* error = nullptr;
        // A harmless question used as a probe: a reply of the expected type proves that the
        // service can be reached.
        GVariant* reply = g_dbus_connection_call_sync(bus, serviceName, objectPath, interfaceName,
                                                      "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                                                      G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, &error);
        if (!reply) {
            g_error_free(error);
            return Authorization::unavailable;
        }
        g_variant_unref(reply);
        return Authorization::authorized;
    }

    bool requestAuthorization() override { return authorizationStatus() == Authorization::authorized; }

    void add(const Request& request) override {
        GDBusConnection* bus = connection();
        if (!bus) throw notificationError(nullptr);
        // Zero asks the service for a new notification; an earlier id makes it replace that one.
        uint32_t replaces = 0;
        {
            // The lock covers the lookup alone, so a slow Notify call doesn't hold up onAction().
            std::lock_guard lock(mutex_);
            if (auto it = idsByIdentifier_.find(request.identifier); it != idsByIdentifier_.end()) replaces = it->second;
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // Actions are listed as pairs of key and label; "default" is the key the service reports
        // for a click on the notification itself.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", (std::string(hintPrefix) + "identifier").c_str(),
                              g_variant_new_string(request.identifier.c_str()));
        // A key "path" travels as "x-moorwick-path".
        for (const auto& [key, value] : request.userInfo)
            g_variant_builder_add(&hints, "{sv}", (hintPrefix + key).c_str(), g_variant_new_string(value.c_str()));
        GError* error = nullptr;
        // g_variant_new consumes both builders, so they need no clearing. The -1 leaves the
        // display time to the service.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, serviceName, objectPath, interfaceName, "Notify",
            g_variant_new("(susssasa{sv}i)", "Moorwick", replaces, "", request.title.c_str(), request.body.c_str(),
                          &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, &error);
        if (!reply) throw notificationError(error);
        uint32_t id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        std::lock_guard lock(mutex_);
        // A replacement normally returns the same id, so its new user information overwrites the
        // old.
        idsByIdentifier_[request.identifier] = id;
        userInfoByID_[id] = request.userInfo;
    }

    void setResponseHandler(ResponseHandler handler) override {
        {
            // The handler is stored before listening starts, so the first signal already finds it.
            // Later calls only swap it.
            std::lock_guard lock(mutex_);
            handler_ = std::move(handler);
        }
        startListening();
    }

private:
    static GDBusConnection* connection() {
        // The first outcome is kept for the whole process, a null connection included.
        static GDBusConnection* bus = [] {
            GError* error = nullptr;
            GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!c && error) g_error_free(error);
            return c;
        }();
        return bus;
    }

    // One thread with a main context of its own receives the service's signals.
    void startListening() {
        std::call_once(listening_, [this] {
            GDBusConnection* bus = connection();
            if (!bus) return;
            // These live on the starter's stack and are used by the new thread, so the starter
            // must not leave before ready is set.
            std::mutex readyMutex;
            std::condition_variable readyCondition;
            bool ready = false;
            std::thread([this, bus, &readyMutex, &readyCondition, &ready] {
                GMainContext* context = g_main_context_new();
                // GDBus delivers a signal in the context that was the thread's default when it was
                // subscribed, so this push has to come before the subscription.
                g_main_context_push_thread_default(context);
                g_dbus_connection_signal_subscribe(bus, nullptr, interfaceName, "ActionInvoked", objectPath, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, &FreedesktopCenter::onAction, this,
                                                   nullptr);
                GMainLoop* loop = g_main_loop_new(context, FALSE);
                {
                    // Notified under the lock: once it is released the starter may
                    // return, and these three live on its stack.
                    std::lock_guard lock(readyMutex);
                    // Set after subscribing: once startListening() returns, the subscription is in
                    // place.
                    ready = true;
                    readyCondition.notify_all();
                }
                // Nothing quits this loop, so the detached thread and its use of the center last
                // as long as the process.
                g_main_loop_run(loop);
            }).detach();
            std::unique_lock lock(readyMutex);
            // The predicate covers both a spurious wakeup and a thread that was ready before the
            // wait began.
            readyCondition.wait(lock, [&] { return ready; });
        });
    }

    static void onAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
        auto* center = static_cast<FreedesktopCenter*>(self);
        uint32_t id = 0;
        const gchar* action = nullptr;
        // "&s" borrows the text from parameters, so it must not be freed.
        g_variant_get(parameters, "(u&s)", &id, &action);
        ResponseHandler handler;
        std::map<std::string, std::string> userInfo;
        {
            std::lock_guard lock(center->mutex_);
            auto it = center->userInfoByID_.find(id);
            // The signal can also concern a notification that this center did not show; such ids
            // are ignored.
            if (it == center->userInfoByID_.end()) return;
            // Copied under the lock and used after it: the handler may then call add() or
            // setResponseHandler(), which lock the same non-recursive mutex.
            userInfo = it->second;
            handler = center->handler_;
        }
        if (handler) handler(userInfo);
    }

    std::mutex mutex_;
    std::map<std::string, uint32_t> idsByIdentifier_;
    std::map<uint32_t, std::map<std::string, std::string>> userInfoByID_;
    ResponseHandler handler_;
    std::once_flag listening_;
};

std::mutex currentMutex;
Center* installed = nullptr;

}  // namespace

Center& Center::current() {
    std::lock_guard lock(currentMutex);
    if (installed) return *installed;
    // Lives for the process: its listening thread refers to it.
    static FreedesktopCenter* system = new FreedesktopCenter();
    return *system;
}

// The center is not owned: whoever installs one keeps it alive until it is replaced and no caller
// still uses a reference from current().
void Center::setCurrent(Center* center) {
    std::lock_guard lock(currentMutex);
    installed = center;
}

}  // namespace moorwick::user_notifications
