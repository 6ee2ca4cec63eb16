// Both sides of the read-only inspection child: the parent starts the
// program's own executable with one request and reads its JSON reply; the
// child evaluates the request and ends before anything else of the program
// starts.
#include "volumes/library-image/AppLibraryImageFileAccess.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "platform/portable/Base64.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/workspace/Workspace.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "volumes/library-image/ShareURL.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace moorwick {
namespace {

using Kind = AppLibraryImageFileAccess::Request::Kind;

// Request::json and Request::fromJSON both go through this table, so parent and child agree on the
// names. A Kind without a row would go out as "occupied", the name json() starts from.
constexpr std::array<std::pair<Kind, const char*>, 8> caseNames{{
    {Kind::capture, "capture"},
    {Kind::resolve, "resolve"},
    {Kind::source, "source"},
    {Kind::linkTarget, "linkTarget"},
    {Kind::creationDirectory, "creationDirectory"},
    {Kind::occupied, "occupied"},
    {Kind::mountedUUID, "mountedUUID"},
    {Kind::share, "share"},
}};

bool carriesRecord(Kind kind) { return kind == Kind::capture || kind == Kind::resolve || kind == Kind::source; }

// Used for malformed JSON on both sides. Thrown in the child it turns into exit status 1, which
// the parent reports as fileReadUnknown; thrown in the parent it reaches the caller as it is.
Error corrupt() { return cocoaFileError(cocoa_code::fileReadCorruptFile); }

using ascii_case::lowercased;

// With /tmp as the current folder, "a/b" becomes "/tmp/a/b"; if getcwd fails, the path is taken
// from the root as "/a/b". Dots are left in, so callers standardize the result.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : "/" + path;
}

// The path with no link on its way: its standardized form is what the
// system resolves it to.
bool linkFree(const std::string& path) {
    // absolutePath() would turn an empty path into the current folder, which could then pass the
    // checks.
    if (path.empty()) return false;
    const std::string standardized = volume_facts::standardizedPath(absolutePath(path));
    char resolved[PATH_MAX];
    // realpath fails when a part of the path does not exist, so a missing path is refused here
    // too, not just one that leads through a link.
    if (!::realpath(standardized.c_str(), resolved)) return false;
    return standardized == resolved;
}

}  // namespace

nlohmann::ordered_json AppLibraryImageFileAccess::Request::json() const {
    const char* name = "occupied";
    for (const auto& [k, n] : caseNames)
        if (k == kind) name = n;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    // A record kind without a record still gets a "_0", built from a default record, so the shape
    // fromJSON() expects is kept.
    if (carriesRecord(kind))
        payload["_0"] = record ? record->json() : LibraryImageRecord{}.json();
    else
        payload["_0"] = text;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[name] = std::move(payload);
    return out;
}

AppLibraryImageFileAccess::Request AppLibraryImageFileAccess::Request::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) throw corrupt();
    // Checked before begin() is used: in an empty object there would be no entry to read.
    if (value.size() != 1)
        throw Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "Invalid number of keys found, expected one.");
    // The object's own iterator: its key and value live in the object, not
    // in a temporary that ends with this line.
    const auto entry = value.begin();
    const std::string& name = entry.key();
    const nlohmann::json& payload = entry.value();
    std::optional<Kind> kind;
    // An unknown name leaves kind empty, which is refused below; it never falls back to the
    // default kind of Request.
    for (const auto& [k, n] : caseNames)
        if (name == n) kind = k;
    if (!kind || !payload.is_object()) throw corrupt();
    auto member = payload.find("_0");
    if (member == payload.end()) throw corrupt();
    Request request;
    request.kind = *kind;
    if (carriesRecord(*kind)) {
        request.record = LibraryImageRecord::fromJSON(*member);
    } else {
        // Tested first so that a number or list ends as corrupt() and not as the JSON library's
        // own type exception.
        if (!member->is_string()) throw corrupt();
        request.text = member->get<std::string>();
    }
    return request;
}

nlohmann::ordered_json AppLibraryImageFileAccess::Reply::json() const {
    // Only what was found is written. A share that is not mounted therefore gives {}, which the
    // parent reads back as a Reply with an absent path, not as an error.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (record) out["record"] = record->json();
    if (uuid) out["uuid"] = *uuid;
    if (path) out["path"] = *path;
    if (value) out["value"] = *value;
    return out;
}

AppLibraryImageFileAccess::Reply AppLibraryImageFileAccess::Reply::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) throw corrupt();
    Reply reply;
    // A missing key and an explicit null both mean absent; a value of another type is an error, so
    // that a damaged reply is not mistaken for "nothing found".
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) throw corrupt();
        return it->get<std::string>();
    };
    if (auto it = value.find("record"); it != value.end() && !it->is_null()) reply.record = LibraryImageRecord::fromJSON(*it);
    reply.uuid = text("uuid");
    reply.path = text("path");
    // Absent is a third state next to true and false. The image creation asks for exactly true on
    // the folder and exactly false on the occupied check, so a reply without a value refuses both.
    if (auto it = value.find("value"); it != value.end() && !it->is_null()) {
        if (!it->is_boolean()) throw corrupt();
        reply.value = it->get<bool>();
    }
    return reply;
}

AppLibraryImageFileAccess::AppLibraryImageFileAccess()
    : inspect([](const Request& request) {
          // Each request gets its own runner, so calls share no state. The runner's limit makes a
          // longer reply arrive as truncated, which query() refuses.
          ProcessCommandRunner runner(maximumReplyBytes);
          return query(request, runner, programExecutable());
      }) {}

AppLibraryImageFileAccess AppLibraryImageFileAccess::ofBundle(const std::string& bundle) {
    // The executable is looked up once and kept in the lambda, whereas the default constructor
    // asks for it again on each request.
    return AppLibraryImageFileAccess([executable = workspace::bundleExecutable(bundle)](const Request& request) {
        ProcessCommandRunner runner(maximumReplyBytes);
        return query(request, runner, executable);
    });
}

std::optional<std::string> AppLibraryImageFileAccess::programExecutable() {
    // Without a bundle there is no executable to offer, and query() then fails before it starts
    // anything.
    if (!currentBundlePath()) return std::nullopt;
    return currentExecutablePath();
}

AppLibraryImageFileAccess::Reply AppLibraryImageFileAccess::query(const Request& request, ShellCommandRunning& runner,
                                                                  const std::optional<std::string>& executable) {
    if (!executable) throw cocoaFileError(cocoa_code::executableNotLoadable);
    // Base64 keeps the whole request in one argument without quotes, spaces or line breaks;
    // runIfRequested() decodes it as the third entry.
    const std::string argument = base64::encoded(request.json().dump());
    ShellCommandResult result;
    try {
        result = runner.run(*executable, {roleSwitch, argument}, timeLimit);
    } catch (const ShellCommandUnconfirmedTermination&) {
        // Asked first, so that a cancelled task ends as cancelled and not as a file error.
        if (TaskContext::isTaskCancelled()) throw CancellationError();
        throw cocoaFileError(cocoa_code::fileReadUnknown);
    }
    // The output is parsed only after a confirmed end with status 0: a child that fails while
    // writing may leave half a reply, and it reports that through its status.
    if (result.runningProcess || result.status != 0 || result.timedOut || result.outputWasTruncated)
        throw cocoaFileError(cocoa_code::fileReadUnknown);
    // With the last argument false, a syntax error gives a discarded value instead of an exception
    // of the JSON library.
    nlohmann::json parsed = nlohmann::json::parse(result.standardOutput, nullptr, false);
    if (parsed.is_discarded()) throw corrupt();
    return Reply::fromJSON(parsed);
}

LibraryImageRecord AppLibraryImageFileAccess::captured(const LibraryImageRecord& record) const {
    if (record.networkShareURL || record.backingVolumeUUID) return record;
    auto reply = inspect(Request::capture(record));
    // The unchanged input is not returned as a substitute, because create() hands this result on
    // as the record to store.
    if (!reply.record) throw corrupt();
    return *reply.record;
}

LibraryImageRecord AppLibraryImageFileAccess::resolved(const LibraryImageRecord& record) const {
    // Such a record keeps its imagePath as it is, so for an image on a share the caller must have
    // set the path first, as locate() in the launch restore does from the share's mount point.
    if (!record.backingVolumeUUID) return record;
    auto reply = inspect(Request::resolve(record));
    if (!reply.record) throw corrupt();
    return *reply.record;
}

std::optional<int> AppLibraryImageFileAccess::runIfRequested(const std::vector<std::string>& arguments) {
    // nullopt lets the ordinary start go on; an engaged result, 0 included, is an exit status. A
    // valid command line has three entries: program, switch and payload.
    if (arguments.size() < 2 || arguments[1] != roleSwitch) return std::nullopt;
    if (arguments.size() != 3) return 2;
    const auto payload = base64::decoded(arguments[2]);
    // The limit counts decoded bytes: 32768 are accepted, 32769 are not. The longest accepted
    // argument is thus 43692 base64 characters.
    if (!payload || payload->size() > maximumRequestBytes) return 2;
    try {
        nlohmann::json parsed = nlohmann::json::parse(*payload, nullptr, false);
        if (parsed.is_discarded()) throw corrupt();
        // The reply is complete before the first byte is written, so a failed evaluation leaves
        // standard output empty.
        const std::string reply = evaluate(Request::fromJSON(parsed)).json().dump();
        // fwrite may only fill the buffer. Flushing here brings a write error to light while the
        // status can still become 1.
        if (std::fwrite(reply.data(), 1, reply.size(), stdout) != reply.size() || std::fflush(stdout) != 0)
            throw lastPosixError();
        return 0;
    } catch (const Error& failure) {
        AppLogger::shared().logContext("应用库映像只读检查失败", {{"error", localizedDescription(failure)}}, LogLevel::warn);
    } catch (const std::exception& failure) {
        AppLogger::shared().logContext("应用库映像只读检查失败", {{"error", failure.what()}}, LogLevel::warn);
    }
    // Only the failure paths log, and the role ends with the return below, so the log is drained
    // here.
    AppLogger::shared().drain();
    return 1;
}

void AppLibraryImageFileAccess::requireDirectory(const std::string& path) {
    struct stat st{};
    // linkFree() has already shown that the path resolves to itself, so stat only has to settle
    // that it is a folder.
    if (!linkFree(path) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw cocoaFileError(cocoa_code::fileReadNoSuchFile);
}

void AppLibraryImageFileAccess::requireRegularFileOrDirectory(const std::string& path) {
    struct stat st{};
    // Sockets, pipes and device nodes are refused as well, with the same error as a missing path.
    if (!linkFree(path) || ::lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
        throw cocoaFileError(cocoa_code::fileReadNoSuchFile);
}

// The record kinds need request.record to be set. fromJSON() guarantees this; a Request put
// together by hand must do so itself.
AppLibraryImageFileAccess::Reply AppLibraryImageFileAccess::evaluate(const Request& request) {
    Reply reply;
    switch (request.kind) {
        case Kind::capture:
            reply.record = AppLibraryImageRecovery::captureStorageLocation(*request.record);
            break;
        case Kind::resolve:
            reply.record = AppLibraryImageRecovery::resolveLocalImage(*request.record);
            break;
        case Kind::source: {
            const LibraryImageRecord& record = *request.record;
            requireDirectory(record.imagePath);
            const auto uuid = DiskUtility::mountedVolumeUUID(record.imagePath);
            // A recorded backing volume must be the one the image folder lies on now; an unknown
            // volume counts as a mismatch. Without a recorded UUID, whatever was found is
            // reported, even if that is nothing. Letter case does not matter in UUID text.
            if (record.backingVolumeUUID && (!uuid || lowercased(*uuid) != lowercased(*record.backingVolumeUUID)))
                throw cocoaFileError(cocoa_code::fileReadUnknown);
            reply.uuid = uuid;
            reply.value = true;
            break;
        }
        case Kind::linkTarget:
            requireRegularFileOrDirectory(request.text);
            reply.uuid = DiskUtility::mountedVolumeUUID(request.text);
            reply.value = true;
            break;
        case Kind::creationDirectory: {
            requireDirectory(request.text);
            const auto resources = volume_facts::volumeResources(request.text);
            if (!resources) throw cocoaFileError(cocoa_code::fileReadUnknown);
            // A property the system does not state counts as internal or local, so an undescribed
            // volume is refused. An external disk passes by isInternal being false, a network
            // share by isLocal being false.
            const bool internal = resources->isInternal.value_or(true), local = resources->isLocal.value_or(true);
            const auto mount = DiskUtility::mountedVolumePath(request.text);
            const std::string path = volume_facts::standardizedPath(absolutePath(request.text));
            // The order matters. After internal storage and the root volume are ruled out, a path
            // under /Volumes must also have its mount point there; otherwise it is just a folder
            // in /Volumes that belongs to another volume. A path elsewhere, such as a share
            // mounted in a home folder, is accepted.
            if (internal && local)
                reply.value = false;
            else if (!mount || *mount == "/")
                reply.value = false;
            else if (path.rfind("/Volumes/", 0) == 0)
                reply.value = mount->rfind("/Volumes/", 0) == 0;
            else
                reply.value = true;
            break;
        }
        case Kind::occupied: {
            struct stat st{};
            // A dangling link takes up the name too: stat fails on its missing target, while lstat
            // finds the link itself.
            reply.value = ::stat(request.text.c_str(), &st) == 0 || ::lstat(request.text.c_str(), &st) == 0;
            break;
        }
        case Kind::mountedUUID: {
            const auto mount = DiskUtility::mountedVolumePath(request.text);
            // The UUID is given only when the path is itself a mount point. For a plain folder the
            // mount found is that of the volume around it, for example "/", and reporting that
            // volume's UUID would make the library look mounted. equivalentPaths() allows for
            // other spellings of the same path.
            if (mount) {
                const auto forms = DiskUtility::equivalentPaths(request.text);
                if (std::find(forms.begin(), forms.end(), *mount) != forms.end())
                    reply.uuid = DiskUtility::mountedVolumeUUID(request.text);
            }
            break;
        }
        case Kind::share:
            // An unusable URL fails the child, while a usable one that is not mounted gives an
            // absent path. The launch restore connects the share only in the second case.
            if (!share_url::parse(request.text)) throw corrupt();
            reply.path = AppLibraryImageRecovery::mountedShare(request.text);
            break;
    }
    return reply;
}

}  // namespace moorwick
