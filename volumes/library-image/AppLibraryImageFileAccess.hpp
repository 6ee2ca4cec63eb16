#pragma once
// The read-only file checks the library image code makes on image paths (the
// image folder and where it lies, a portal link's target, a folder for a new
// image, whether a path is taken, a mount point, a share). They run in a
// short-lived child: the program starts its own executable with
// `--inspect-library-image` and one base64 argument carrying a JSON request;
// the child evaluates it, prints a JSON reply and exits. The parent gives it
// 10 seconds.
#include "core/process/ShellCommandRunning.hpp"
#include "core/volumes/LibraryImageRecord.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppLibraryImageFileAccess {
public:
    static constexpr const char* roleSwitch = "--inspect-library-image";
    // The decoded request's limit; the reply's is the parent's capture limit.
    static constexpr size_t maximumRequestBytes = 32768;
    static constexpr long maximumReplyBytes = 65536;
    static constexpr double timeLimit = 10;

    struct Request {
        enum class Kind { capture, resolve, source, linkTarget, creationDirectory, occupied, mountedUUID, share };
        Kind kind = Kind::occupied;
        std::optional<LibraryImageRecord> record;  // capture, resolve, source
        std::string text;                          // the path or share URL of the others

        static Request capture(LibraryImageRecord r) { return {Kind::capture, std::move(r), {}}; }
        static Request resolve(LibraryImageRecord r) { return {Kind::resolve, std::move(r), {}}; }
        static Request source(LibraryImageRecord r) { return {Kind::source, std::move(r), {}}; }
        static Request linkTarget(std::string path) { return {Kind::linkTarget, std::nullopt, std::move(path)}; }
        static Request creationDirectory(std::string path) { return {Kind::creationDirectory, std::nullopt, std::move(path)}; }
        static Request occupied(std::string path) { return {Kind::occupied, std::nullopt, std::move(path)}; }
        static Request mountedUUID(std::string path) { return {Kind::mountedUUID, std::nullopt, std::move(path)}; }
        static Request share(std::string url) { return {Kind::share, std::nullopt, std::move(url)}; }

        // {"<case>": {"_0": <record or text>}}
        nlohmann::ordered_json json() const;
        // Throws moorwick::Error (cocoa fileReadCorruptFile) for anything
        // but exactly one known case with its payload; an outer object with
        // no member or several is refused as "Invalid number of keys found,
        // expected one."
        static Request fromJSON(const nlohmann::json& value);
        bool operator==(const Request&) const = default;
    };

    struct Reply {
        std::optional<LibraryImageRecord> record;  // capture, resolve
        std::optional<std::string> uuid;           // source, linkTarget, mountedUUID
        std::optional<std::string> path;           // share
        std::optional<bool> value;                 // source, linkTarget, creationDirectory, occupied
        nlohmann::ordered_json json() const;
        // A missing key is absent, unknown keys are ignored; a mistyped one
        // throws moorwick::Error (cocoa fileReadCorruptFile).
        static Reply fromJSON(const nlohmann::json& value);
        bool operator==(const Reply&) const = default;
    };

    using Inspect = std::function<Reply(const Request&)>;

    // Runs one request; safe from any thread. By default a child of this
    // program (query with a 64 KiB capture and the bundle's executable).
    Inspect inspect;

    AppLibraryImageFileAccess();
    explicit AppLibraryImageFileAccess(Inspect inspect) : inspect(std::move(inspect)) {}
    // Children started from the executable of the program bundle at
    // `bundle`, for a process that runs from none of its own.
    static AppLibraryImageFileAccess ofBundle(const std::string& bundle);

    // Starts `executable` with the request and decodes its reply. Throws
    // cocoa executableNotLoadable without an executable, fileReadUnknown for
    // every failure of the child (a status other than 0, a time-out, output
    // beyond the capture, an end that could not be confirmed),
    // CancellationError when the task was cancelled and the child's end
    // could not be confirmed, and the runner's own errors unchanged.
    static Reply query(const Request& request, ShellCommandRunning& runner, const std::optional<std::string>& executable);
    // The executable the children are started from: the program in its
    // bundle, none when the process does not run from one.
    static std::optional<std::string> programExecutable();

    // The record with its storage location; no child when it has one already.
    LibraryImageRecord captured(const LibraryImageRecord& record) const;
    // The record with its image on its volume's current mount point; no
    // child unless it carries a backing volume UUID.
    LibraryImageRecord resolved(const LibraryImageRecord& record) const;

    // The child's side. nullopt when the command line does not ask for this
    // role (the switch must be the second entry); else the exit status: 0
    // with the reply written, 1 after one logged failure, 2 for a malformed
    // command line.
    static std::optional<int> runIfRequested(const std::vector<std::string>& arguments);
    static Reply evaluate(const Request& request);
    // Throw cocoa fileReadNoSuchFile unless the path is, without any link on
    // its way, a folder (or a regular file or folder).
    static void requireDirectory(const std::string& path);
    static void requireRegularFileOrDirectory(const std::string& path);
};

}  // namespace moorwick
