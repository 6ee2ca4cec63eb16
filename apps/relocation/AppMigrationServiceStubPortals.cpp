// Stub portals: the small application left in a relocated application's old
// place, whose executable is a copy of the stub launcher. The macOS form is
// assembled in a tracked stage, presented like the real application, signed
// and verified, and only then renamed into place; the iOS form is a script
// that opens the relocated wrapper or explains that the drive is missing.
#include "apps/relocation/AppMigrationService.hpp"

#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/relocation/PortalPresentation.hpp"
#include "apps/relocation/PortalStaging.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/fs/TreeRemoval.hpp"
#include "core/fs/TreeWalker.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/signing/PortalLauncherScript.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/UserPaths.hpp"
#include "stub-launcher/shared/TauriUpdateSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

constexpr const char* kCodesign = "/usr/bin/codesign";
constexpr const char* kSips = "/usr/bin/sips";
constexpr const char* kSigningDomain = "Moorwick.PortalSigning";

using path_target::exists;

Error cocoaError(int code, const std::string& text, const std::string& path) {
    Error e(error_domain::cocoa, code, text, {path});
    e.withPath(path);
    return e;
}

// Copies a file to a new name (never over an existing item).
void copyNewFile(const std::string& source, const std::string& destination) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw lastPosixError(source);
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) throw lastPosixError(destination);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw lastPosixError(source);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw lastPosixError(destination);
            }
            done += w;
        }
    }
}

void setMode(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throw lastPosixError(path);
}

std::vector<std::string> visibleNames(const std::string& folder) {
    std::vector<std::string> names;
    auto listed = folder_names::list(folder);
    if (!listed) return names;
    for (auto& name : *listed)
        if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    return names;
}

void logBuildFailure(const Error& error, const std::string& stage, const std::string& external) {
    auto& log = AppLogger::shared();
    log.logContext("创建应用入口失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
    log.logContext("路径状态[stage]", log.pathStateDetails(stage), LogLevel::error);
    log.logContext("路径状态[external]", log.pathStateDetails(external), LogLevel::error);
}

Error signingFailure(int code) { return Error(kSigningDomain, code, "入口签名验证失败"); }

void runSigningTool(const std::vector<std::string>& arguments) {
    ShellCommandResult result = ProcessCommandRunner().run(kCodesign, arguments, AppMigrationService::toolTimeLimitSeconds());
    // A hung tool is ended at the time limit; the step fails like a refusal.
    if (result.timedOut) throw signingFailure(ETIMEDOUT);
    if (result.status != 0) throw signingFailure(result.status);
}

// One conversion of the image tool; false when it exited unsuccessfully or hung.
bool runImageTool(const std::vector<std::string>& arguments) {
    ShellCommandResult result = ProcessCommandRunner().run(kSips, arguments, AppMigrationService::toolTimeLimitSeconds());
    return !result.timedOut && result.status == 0;
}

std::string escapedForScript(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

}  // namespace

const std::set<std::string>& AppMigrationService::systemProtectedExtendedAttributes() {
    static const std::set<std::string> names{"com.apple.provenance", "com.apple.quarantine", "com.apple.macl",
                                             "com.apple.decmpfs"};
    return names;
}

std::string AppMigrationService::launcherResourcePath() {
    if (const char* dir = std::getenv("MOORWICK_RESOURCES_DIR"); dir && *dir) return std::string(dir) + "/Gantrel";
    if (auto bundle = currentBundlePath()) return *bundle + "/Contents/Resources/Gantrel";
    return path_components::appending(path_components::parent(currentExecutablePath()), "Gantrel");
}

// --- Entry --------------------------------------------------------------------------------

void AppMigrationService::createStubPortal(const std::string& local, const std::string& external,
                                           bool registerPortal) const {
    recheckWriterAdmission();
    if (exists(external + "/Wrapper") || exists(external + "/WrappedBundle")) {
        createIOSStubPortal(local, external);
        return;
    }
    createMacOSStubPortal(local, external, registerPortal);
}

// --- macOS stubs ----------------------------------------------------------------------------

void AppMigrationService::createMacOSStubPortal(const std::string& local, const std::string& external,
                                                bool registerPortal) const {
    recheckWriterAdmission();
    const std::string stagePath =
        path_components::appending(path_components::parent(local), ".moorwick-create-" + uuid_text::random() + ".app");
    PortalStaging staging(stagePath);
    try {
        staging.createDirectory("Contents");
        staging.createDirectory("Contents/MacOS");
        staging.createDirectory("Contents/Resources");
        copyNativeLauncher(stagePath + "/Contents/MacOS", stagePath + "/Contents/Resources", external);
        staging.recordGeneratedFiles({"Contents/MacOS/launcher", "Contents/Resources/real_app_path.txt"}, {});
        faultPoint("portal.stage.filled");

        const std::string pkgInfo = external + "/Contents/PkgInfo";
        struct stat st {};
        if (::lstat(pkgInfo.c_str(), &st) == 0) {
            const std::string resolvedInfo = path_components::resolvingSymlinks(pkgInfo);
            const std::string resolvedApp = path_components::resolvingSymlinks(external);
            if (resolvedInfo.empty() || resolvedApp.empty() || resolvedInfo.rfind(resolvedApp + "/", 0) != 0)
                throw cocoaError(258, "无法读取此文件：它不是普通文件，或与记录不符：%@", pkgInfo);
            struct stat real {};
            if (::lstat(resolvedInfo.c_str(), &real) != 0) throw lastPosixError(resolvedInfo);
            if (!S_ISREG(real.st_mode)) throw cocoaError(258, "无法读取此文件：它不是普通文件，或与记录不符：%@", pkgInfo);
            staging.copyFile(resolvedInfo, "Contents/PkgInfo", std::nullopt);
        } else if (errno != ENOENT) {
            throw lastPosixError(pkgInfo);
        }

        const plist::Value info = bundleInformation(external);
        const bool tauriReady = TauriUpdateSupport::preparePortal(external, info);
        auto warnings = PortalPresentation::write(external + "/Contents", stagePath + "/Contents", std::nullopt, tauriReady);
        for (const auto& warning : warnings) AppLogger::shared().log(log_text::outside(warning), LogLevel::warn);
        staging.recordGeneratedFiles({"Contents/Info.plist", "Contents/Resources"},
                                     {"Contents/Resources", "Contents/Resources/real_app_path.txt"});
        signAndVerifyPortal(stagePath);
        staging.recordGeneratedFiles({"Contents/_CodeSignature", "Contents/MacOS/launcher"}, {});
        faultPoint("portal.stage.signed");
        staging.prepareForInstall();
        recheckWriterAdmission();
        faultPoint("portal.stage.installing");
        if (fs_calls::renameExclusive(AT_FDCWD, stagePath, AT_FDCWD, local) != 0) throw lastPosixError(local);
        DurableFile::syncDirectory(path_components::parent(local));
    } catch (const std::exception& e) {
        logBuildFailure(asError(e), stagePath, external);
        staging.cleanup();
        throw;
    }
    staging.active = false;
    if (registerPortal) refreshLaunchServices(local);
    AppLogger::shared().log("已创建 macOS Stub Portal: " + log_text::path(path_components::lastComponent(local)) + " -> " + log_text::path(external));
    staging.cleanup();
}

void AppMigrationService::copyNativeLauncher(const std::string& macOSFolder, const std::string& resourcesFolder,
                                             const std::string& external) const {
    const std::string launcher = launcherResourcePath();
    if (!exists(launcher)) throw cocoaError(cocoa_code::fileReadNoSuchFile, "找不到入口启动器：%@", launcher);
    const std::string copy = macOSFolder + "/launcher";
    copyNewFile(launcher, copy);
    setMode(copy, 0755);
    DurableFile::write(path_components::withoutTrailingSlashes(external), resourcesFolder + "/real_app_path.txt", 0644);
}

void AppMigrationService::signAndVerifyPortal(const std::string& bundle) const {
    recheckWriterAdmission();
    const std::string signature = bundle + "/Contents/_CodeSignature";
    struct stat st {};
    if (::lstat(signature.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw cocoaError(514, "入口内容位置无效，未写入：%@", signature);
    for (const auto& [key, entry] : PortalStaging::snapshot(bundle))
        if (entry.kind == S_IFREG && entry.links != 1)
            throw cocoaError(cocoa_code::fileWriteNoPermission, "入口文件有多个硬链接，无法签名：%@", bundle + "/" + key);
    stripDetritusExtendedAttributesForSigning(bundle);
    recheckWriterAdmission();
    runSigningTool({"--force", "--sign", "-", bundle});
    recheckWriterAdmission();
    runSigningTool({"--verify", "--strict", bundle});
}

void AppMigrationService::stripExtendedAttributes(const std::string& root, bool strict) {
    auto strip = [strict](const std::string& item) {
        for (const auto& name : xattr::names(item)) {
            // Names of the kernel's own namespaces (security labels, ACLs)
            // are not attributes of the platform's files.
            if (name.rfind("security.", 0) == 0 || name.rfind("system.", 0) == 0 || name.rfind("trusted.", 0) == 0 ||
                name.rfind("user.", 0) == 0 || name.rfind("btrfs.", 0) == 0)
                continue;
            if (systemProtectedExtendedAttributes().count(name)) continue;
            if (xattr::remove(item, name) == 0) continue;
            if (errno == xattr::kNoAttribute || errno == EACCES || errno == EPERM) continue;
            if (strict) throw lastPosixError(item);
        }
    };
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        if (strict) throw lastPosixError(root);
        return;
    }
    strip(root);
    if (!S_ISDIR(st.st_mode)) return;
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) return;
    TreeWalker walk;
    walk.checkpoint = nullptr;
    // A folder that cannot be listed keeps what is in it; an object that
    // cannot be examined fails a strict pass.
    walk.failed = [strict](const TreeWalker::Failure& failure) { return failure.listing || !strict; };
    walk.before = [&](const TreeWalkEntry& entry) {
        strip(entry.path);
        return TreeWalker::Step::enter;
    };
    walk.walk(folder.fd, root);
}

void AppMigrationService::stripDetritusExtendedAttributesForSigning(const std::string& root) {
    try {
        stripExtendedAttributes(root, true);
    } catch (const Error& error) {
        Error wrapped(kSigningDomain, error.code(), "无法准备入口签名资料");
        wrapped.withUnderlying(error);
        throw wrapped;
    }
}

// --- iOS stubs --------------------------------------------------------------------------------

void AppMigrationService::createIOSStubPortal(const std::string& local, const std::string& external) const {
    recheckWriterAdmission();
    if (path_entry::exists(local)) throw cocoaError(cocoa_code::fileWriteFileExists, "目标位置已存在同名项目：%@", local);
    const std::string stage =
        path_components::appending(path_components::parent(local), ".moorwick-create-" + uuid_text::random() + ".app");
    try {
        std::filesystem::create_directories(stage + "/Contents/MacOS");
        std::filesystem::create_directories(stage + "/Contents/Resources");
        writeBashLauncher(stage + "/Contents/MacOS", external);

        const std::string wrapper = exists(external + "/Wrapper") ? external + "/Wrapper" : external + "/WrappedBundle";
        for (const auto& name : visibleNames(wrapper)) {
            if (path_components::pathExtension(name) != "app") continue;
            extractIOSIcon(wrapper + "/" + name, stage + "/Contents/Resources");
            break;
        }
        plist::Value store;
        if (auto metadata = plist::Value::tryReadFile(wrapper + "/iTunesMetadata.plist"); metadata && metadata->isDictionary())
            store = std::move(*metadata);
        const plist::Value info = bundleInformation(external);
        const bool hasInformation = !info.dictionaryValue()->empty();

        std::optional<std::string> identifier;
        if (hasInformation && info.find("CFBundleIdentifier") && info.find("CFBundleIdentifier")->isString())
            identifier = info.string("CFBundleIdentifier");
        else
            identifier = store.string("softwareVersionBundleId");
        if (!identifier || identifier->empty())
            throw BrackwellError::generalError(
                Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "应用缺少可用的标识符。"));
        std::string name = store.string("title").value_or("");
        if (!store.string("title")) {
            name = path_components::lastComponent(local);
            if (auto ext = path_components::pathExtension(name); !ext.empty()) name.resize(name.size() - ext.size() - 1);
        }
        std::string version = "1.0";
        if (auto v = info.string("CFBundleShortVersionString")) version = *v;
        else if (auto s = store.string("bundleShortVersionString")) version = *s;

        plist::Value stub;
        stub.set("CFBundleExecutable", "launcher");
        stub.set("CFBundleIdentifier", *identifier + ".moorwick.stub");
        stub.set("CFBundleName", name);
        stub.set("CFBundleDisplayName", name);
        stub.set("CFBundleShortVersionString", version);
        stub.set("CFBundleVersion", version);
        stub.set("CFBundlePackageType", "APPL");
        stub.set("CFBundleIconFile", "AppIcon");
        stub.set("LSMinimumSystemVersion", "12.0");
        stub.set("LSUIElement", true);
        DurableFile::write(stub.serialize(plist::Format::xml), stage + "/Contents/Info.plist", 0644);
        DurableFile::write("APPL????", stage + "/Contents/PkgInfo", 0644);
        // The staged portal is signed and checked before it is put in place;
        // an attribute that cannot be removed here shows up there.
        ignoreFailure<std::exception>([&] { stripExtendedAttributes(stage, false); });
        DurableFileIO::syncTree(stage, {}, false, TreeSyncBarrier::everyFile);
        recheckWriterAdmission();
        if (fs_calls::renameExclusive(AT_FDCWD, stage, AT_FDCWD, local) != 0) throw lastPosixError(local);
        DurableFile::syncDirectory(path_components::parent(local));
    } catch (...) {
        // The failure that brought us here is the one reported; a stage left
        // behind is a hidden folder nothing refers to.
        ignoreFailure([&] { tree_removal::remove(stage); });
        throw;
    }
    AppLogger::shared().log("已创建 iOS Stub Portal: " + log_text::path(path_components::lastComponent(local)) + " -> " + log_text::path(external));
}

void AppMigrationService::writeBashLauncher(const std::string& macOSFolder, const std::string& external) const {
    const std::string launcher = launcherResourcePath();
    if (!exists(launcher)) throw cocoaError(cocoa_code::fileReadNoSuchFile, "找不到入口启动器：%@", launcher);
    copyNewFile(launcher, macOSFolder + "/Gantrel");
    setMode(macOSFolder + "/Gantrel", 0755);
    const std::string script = "#!/bin/bash\n"
                               "REAL_APP='" + escapedForScript(external) + "'\n"
                               "if [ -d \"$REAL_APP\" ]; then\n"
                               "    open \"$REAL_APP\"\n"
                               "else\n"
                               "    \"$(dirname \"$0\")/Gantrel\" --storage-missing\n"
                               "fi";
    DurableFile::write(script, macOSFolder + "/launcher", 0644);
    setMode(macOSFolder + "/launcher", 0755);
}

void AppMigrationService::extractIOSIcon(const std::string& innerApplication, const std::string& resourcesFolder) {
    std::vector<std::string> candidates;
    for (const auto& name : visibleNames(innerApplication))
        if (name.rfind("AppIcon", 0) == 0 && path_components::pathExtension(name) == "png") candidates.push_back(name);
    if (candidates.empty()) {
        AppLogger::shared().logContext("iOS app 无 AppIcon PNG，跳过图标提取", {{"path", innerApplication}}, LogLevel::warn);
        return;
    }
    auto sizeOf = [&](const std::string& name) -> int64_t {
        struct stat st {};
        return ::stat((innerApplication + "/" + name).c_str(), &st) == 0 ? st.st_size : 0;
    };
    std::string chosen = candidates.front();
    for (size_t i = 1; i < candidates.size(); ++i)
        if (sizeOf(candidates[i]) > sizeOf(chosen)) chosen = candidates[i];

    const std::string temporary =
        path_components::appending(user_paths::temporary(), "moorwick_icon_" + uuid_text::random() + ".png");
    const std::string output = resourcesFolder + "/AppIcon.icns";
    struct RemoveTemporary {
        std::string path;
        ~RemoveTemporary() { ::unlink(path.c_str()); }
    } removeTemporary{temporary};
    if (!runImageTool({"-z", "256", "256", innerApplication + "/" + chosen, "--out", temporary})) {
        AppLogger::shared().log("iOS app 图标缩放失败（非致命）", LogLevel::warn);
        return;
    }
    if (!runImageTool({"-s", "format", "icns", temporary, "--out", output})) {
        AppLogger::shared().log("iOS app 图标转换失败（非致命），将使用默认图标", LogLevel::warn);
        return;
    }
    AppLogger::shared().log("iOS app 图标已转换为 .icns: " + log_text::path(output));
}

}  // namespace moorwick
