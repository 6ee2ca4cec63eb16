/*
 * Turns one property list into a LaunchAgentDefinition, or throws a LaunchAgentRefusal with the
 * number and message launchctl is to show. The read function takes the bytes through
 * readDefinitionFile, which judges the opened file before reading it, then parses them and picks
 * out each known key through a small typed helper. A helper answers an absent key with no value,
 * so the default stands at the call in read. Nothing is kept between calls, and a caller gets
 * either a whole definition or an exception.
 */
#include "tools/host/world/LaunchAgentDefinition.hpp"

#include "platform/plist/PropertyList.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host::launch_agent_definition {

namespace {

constexpr off_t largestDefinition = 1 << 20;

[[noreturn]] void refuse(int code, const std::string& message) { throw LaunchAgentRefusal{code, message}; }

std::string readDefinitionFile(const std::string& path, unsigned uid) {
    // Opened without following a final link and without waiting on a pipe;
    // the checks are made on what was opened, not on the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // ENOTDIR means that a folder part of the path is not a folder, which counts as a missing
        // file too.
        if (errno == ENOENT || errno == ENOTDIR) refuse(noSuchFile, "No such file or directory");
        // O_NOFOLLOW makes open fail with ELOOP when the last part is a link, so a link is refused
        // like a file of the wrong owner.
        if (errno == ELOOP) refuse(badOwnership, "Path had bad ownership/permissions");
        refuse(ioError, "Input/output error");
    }
    // Closes the descriptor on the refusals as well, which leave by exception.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) refuse(ioError, "Input/output error");
    // One write bit for group or others is enough to refuse: mode 0644 passes, 0664 does not.
    if (!S_ISREG(st.st_mode) || (st.st_uid != uid && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)))
        refuse(badOwnership, "Path had bad ownership/permissions");
    // Checked before the buffer is made, so the size a file claims cannot ask for more than 1 MiB.
    if (st.st_size > largestDefinition) refuse(ioError, "Input/output error");
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A file that shrank after fstat fills less than the buffer; without this cut the zero bytes
    // left at its end would reach the parser.
    bytes.resize(done);
    return bytes;
}

std::optional<bool> flag(const plist::Value& root, const char* key) {
    const plist::Value* v = root.find(key);
    return v ? v->boolValue() : std::nullopt;
}

std::optional<std::string> text(const plist::Value& root, const char* key) {
    const plist::Value* v = root.find(key);
    if (!v) return std::nullopt;
    if (const std::string* s = v->stringValue()) return *s;
    refuse(ioError, "Input/output error");
}

std::optional<int> seconds(const plist::Value& root, const char* key) {
    const plist::Value* v = root.find(key);
    if (!v) return std::nullopt;
    if (!v->isInteger()) refuse(ioError, "Input/output error");
    const int64_t value = *v->integerValue();
    // 366 days are 31,622,400 seconds, which an int holds, so the cast loses nothing. Zero passes
    // here and is left to the caller.
    if (value < 0 || value > 86400 * 366) refuse(ioError, "Input/output error");
    return static_cast<int>(value);
}

// A lone string counts as a list of one. An empty array gives an empty list, and one item that is
// not a string refuses the whole.
std::vector<std::string> texts(const plist::Value& value) {
    std::vector<std::string> out;
    if (const std::string* one = value.stringValue()) return {*one};
    const plist::Array* array = value.arrayValue();
    if (!array) refuse(ioError, "Input/output error");
    for (const auto& item : *array) {
        const std::string* s = item.stringValue();
        if (!s) refuse(ioError, "Input/output error");
        out.push_back(*s);
    }
    return out;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

LaunchAgentDefinition read(const std::string& path, unsigned uid) {
    const std::string bytes = readDefinitionFile(path, uid);
    std::optional<plist::Value> parsed = plist::Value::tryParse(bytes);
    if (!parsed || !parsed->isDictionary()) refuse(ioError, "Input/output error");
    const plist::Value& root = *parsed;

    LaunchAgentDefinition d;
    d.path = path;
    d.label = text(root, "Label").value_or("");
    // A slash is refused because the supervisor splits "gui/<uid>/<label>" at its last slash and
    // could not address such a label.
    if (d.label.empty() || d.label.size() > 255 || d.label.find('/') != std::string::npos || hasNul(d.label))
        refuse(ioError, "Input/output error");
    if (const plist::Value* arguments = root.find("ProgramArguments")) d.arguments = texts(*arguments);
    // Program wins over the first argument, and each stands in for the other: arguments "/bin/sh",
    // "-c" alone give the program "/bin/sh", while Program alone becomes the only argument.
    d.program = text(root, "Program").value_or(d.arguments.empty() ? "" : d.arguments.front());
    if (d.program.empty()) refuse(ioError, "Input/output error");
    if (d.arguments.empty()) d.arguments = {d.program};
    for (const auto& argument : d.arguments)
        if (hasNul(argument)) refuse(ioError, "Input/output error");

    d.runAtLoad = flag(root, "RunAtLoad").value_or(false);
    if (const plist::Value* keepAlive = root.find("KeepAlive")) {
        if (auto always = keepAlive->boolValue()) {
            d.keepAlive = *always ? LaunchAgentDefinition::KeepAlive::always : LaunchAgentDefinition::KeepAlive::never;
        } else if (keepAlive->isDictionary()) {
            // A dictionary without SuccessfulExit leaves keepAlive at never.
            if (auto successful = keepAlive->boolean("SuccessfulExit"))
                d.keepAlive = *successful ? LaunchAgentDefinition::KeepAlive::afterSuccess
                                          : LaunchAgentDefinition::KeepAlive::afterFailure;
        } else {
            refuse(ioError, "Input/output error");
        }
    }
    if (const plist::Value* watch = root.find("WatchPaths")) d.watchPaths = texts(*watch);
    for (const auto& watched : d.watchPaths)
        if (watched.empty() || watched.front() != '/' || hasNul(watched)) refuse(ioError, "Input/output error");
    d.startInterval = seconds(root, "StartInterval");
    // Zero means no timer. The supervisor steps its next start forward by this interval until it
    // lies in the future, which would never end with zero.
    if (d.startInterval && *d.startInterval == 0) d.startInterval.reset();
    d.throttleInterval = seconds(root, "ThrottleInterval").value_or(10);
    d.exitTimeOut = seconds(root, "ExitTimeOut").value_or(20);
    d.abandonProcessGroup = flag(root, "AbandonProcessGroup").value_or(false);
    d.disabledKey = flag(root, "Disabled").value_or(false);
    d.workingDirectory = text(root, "WorkingDirectory");
    d.standardOutPath = text(root, "StandardOutPath");
    d.standardErrorPath = text(root, "StandardErrorPath");
    if (const plist::Value* environment = root.find("EnvironmentVariables")) {
        const plist::Dictionary* entries = environment->dictionaryValue();
        if (!entries) refuse(ioError, "Input/output error");
        for (const auto& [key, value] : *entries) {
            const std::string* s = value.stringValue();
            // Entries are later joined as key=value, so an '=' in the key would move the border
            // between the two.
            if (!s || key.empty() || key.find('=') != std::string::npos || hasNul(key) || hasNul(*s))
                refuse(ioError, "Input/output error");
            d.environment[key] = *s;
        }
    }
    if (const plist::Value* sessions = root.find("LimitLoadToSessionType")) d.sessionTypes = texts(*sessions);
    return d;
}

}  // namespace moorwick::host::launch_agent_definition
