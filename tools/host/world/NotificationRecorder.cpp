/*
 * Serves the freedesktop notification interface on the session bus and appends what arrives to a
 * file as JSON lines. run() connects, registers both interfaces at one object path, asks for the
 * bus name and enters the GLib main loop. From then on onMethodCall handles each request, with
 * record() writing the entry for Notify and Invoke before the reply goes out, so a client that has
 * its answer can already look in the file. The id counter is the only changing state in memory; a
 * new process counts from 1 again while the file keeps its older entries.
 */
#include "tools/host/world/NotificationRecorder.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace moorwick::host {
namespace {

constexpr const char* objectPath = "/org/freedesktop/Notifications";

// The notification interface as desktops serve it, and the recorder's own
// interface for playing a click.
constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" name="capabilities" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
  </interface>
  <interface name="org.moorwick.NotificationRecorder">
    <method name="Invoke"><arg type="u" name="id" direction="in"/><arg type="s" name="action_key" direction="in"/></method>
  </interface>
</node>)";

// The last id given out, raised before use so that the first notification gets 1. It needs no lock
// because GDBus runs the handlers on the main loop's thread.
uint32_t lastID = 0;

// Opens and closes the file for each entry, so a reader may remove it between two notifications
// and the next one creates it anew. When it can't be opened the entry is dropped and the client
// still gets its normal reply.
void record(const nlohmann::json& entry) {
    // Without indentation dump() escapes line breaks inside strings, which keeps one entry on one
    // line. The replace handler substitutes invalid UTF-8, where the default would throw out of a
    // GLib callback.
    const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(NotificationRecorder::recordPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                    0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

nlohmann::json notifyEntry(GVariant* parameters, uint32_t id) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    int32_t timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The "&s" forms borrow their text from parameters, so it must not be freed; the two iterators
    // are allocated here and are freed at the end. The format has to follow Notify's arguments in
    // the introspection XML. Icon and timeout are read but not recorded.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    nlohmann::json entry = {{"id", id}, {"replaces", replaces}, {"app", app}, {"summary", summary}, {"body", body}};
    nlohmann::json actionList = nlohmann::json::array();
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) actionList.push_back(action);
    entry["actions"] = actionList;
    nlohmann::json hintMap = nlohmann::json::object();
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // Each turn hands over a new reference to value, hence the unref, while key is borrowed. Only
    // string hints are kept: a category of "im" beside an urgency byte of 1 leaves just
    // {"category": "im"}.
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) hintMap[key] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    entry["hints"] = hintMap;
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    return entry;
}

// Every branch has to answer the invocation exactly once, since a return call takes ownership of
// it and a caller without an answer would wait for its timeout.
void onMethodCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const std::string name = method;
    if (std::string(interface) == "org.moorwick.NotificationRecorder" && name == "Invoke") {
        uint32_t id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        // A null destination broadcasts the signal to whoever subscribed. busName can stand for
        // the interface here because the two are the same string.
        g_dbus_connection_emit_signal(connection, nullptr, objectPath, NotificationRecorder::busName, "ActionInvoked",
                                      g_variant_new("(us)", id, action), nullptr);
        record({{"invoked", id}, {"action", action}});
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
        uint32_t replaces = 0;
        g_variant_get_child(parameters, 1, "u", &replaces);
        // An update keeps the id it replaces and leaves the counter alone: calls with replaces_id
        // 0, 0 and 1 get the ids 1, 2 and 1.
        const uint32_t id = replaces ? replaces : ++lastID;
        record(notifyEntry(parameters, id));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
        const gchar* capabilities[] = {"actions", "body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "moorwick-host", "Moorwick", "1.0", "1.2"));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

}  // namespace

// Read from the environment on each call, with /tmp for an unset or empty variable. A reader in
// another process finds the same file only with the same XDG_RUNTIME_DIR.
std::string NotificationRecorder::recordPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::string(runtime && *runtime ? runtime : "/tmp") + "/moorwick-notifications.jsonl";
}

void NotificationRecorder::run() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "moorwick-host: no session bus: %s\n", error ? error->message : "");
        std::exit(1);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
    static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
    for (int i = 0; node && node->interfaces[i]; ++i)
        g_dbus_connection_register_object(bus, objectPath, node->interfaces[i], &vtable, nullptr, nullptr, nullptr);
    // The name comes last, after the objects are registered: the bus holds the call that activated
    // the service until the name is owned, and then the call must find its object. Failing to get
    // the name, or losing it later, ends the process with 1.
    g_bus_own_name_on_connection(bus, busName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                 [](GDBusConnection*, const gchar*, gpointer) { std::exit(1); }, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    std::exit(0);
}

}  // namespace moorwick::host
