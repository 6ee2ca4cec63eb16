// Taking a data volume away: plain unmount, unmount of a candidate that must
// still be the journal's volume at the journal's mount point, and deletion by
// volume UUID. Every attempt re-reads the identity first; a privileged retry
// runs a root-side script that repeats every check before it acts.
#include "core/volumes/DiskUtility.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/Whitespace.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <sys/stat.h>
#include <sstream>

namespace moorwick {
namespace {

bool isAPFS(const DiskUtility::VolumeInfo& info) { return info.filesystemType && ascii_case::lowercased(*info.filesystemType) == "apfs"; }

bool unmounted(const DiskUtility::VolumeInfo& info) { return !info.mountPoint || info.mountPoint->empty(); }

// Absolute, and nothing a line-based comparison on the root side could cut.
bool isPlainAbsolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos &&
           path.find('\n') == std::string::npos && path.find('\r') == std::string::npos;
}

Error corruptEvidence() { return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "删除授权凭据无效。"); }

// Exit status 73: a re-check failed and nothing was changed.
//
// Positional arguments: $1 diskutil, $2 device, $3 upper-cased UUID or "",
// $4 "apfs" or "", $5 mount expectation (any, unmounted, at), $6 mount point,
// $7 ledger or "", $8 ledger digest, $9 number of evidence folders, then the
// five tool paths, then per folder its path and "device:inode", then the
// command to execute. Nothing from outside is part of the script text.
constexpr const char* guardScript = R"GUARD(set -eu
diskutil=$1 device=$2 uuid=$3 fs=$4 expect=$5 mount=$6 ledger=$7 digest=$8 folders=$9
shift 9
printf_tool=$1 plutil=$2 tr_tool=$3 stat_tool=$4 shasum=$5
shift 5
candidate_info=$("$diskutil" info -plist "$device")
candidate_field() { "$printf_tool" '%s' "$candidate_info" | "$plutil" -extract "$1" raw -o - -; }
[ "$(candidate_field DeviceIdentifier)" = "$device" ] || exit 73
if [ -n "$uuid" ]; then
  [ "$(candidate_field VolumeUUID | "$tr_tool" '[:lower:]' '[:upper:]')" = "$uuid" ] || exit 73
fi
if [ -n "$fs" ]; then
  [ "$(candidate_field FilesystemType)" = "$fs" ] || exit 73
fi
if [ "$expect" != any ]; then
  [ "$("$printf_tool" '%s' "$candidate_info" | "$plutil" -type MountPoint -)" = string ] || exit 73
  candidate_mount=$(candidate_field MountPoint)
  if [ "$expect" = unmounted ]; then
    [ -z "$candidate_mount" ] || exit 73
  else
    [ "$candidate_mount" = "$mount" ] || exit 73
  fi
fi
while [ "$folders" -gt 0 ]; do
  folder=$1 identity=$2
  shift 2
  [ ! -L "$folder" ] && [ -d "$folder" ] || exit 73
  folder_device=$("$stat_tool" -f '%d' "$folder")
  folder_inode=$("$stat_tool" -f '%i' "$folder")
  [ "$((folder_device & 4294967295)):$folder_inode" = "$identity" ] || exit 73
  folders=$((folders - 1))
done
if [ -n "$ledger" ]; then
  [ ! -L "$ledger" ] || exit 73
  candidate_ledger_digest=$("$shasum" -a 256 < "$ledger")
  [ "${candidate_ledger_digest%% *}" = "$digest" ] || exit 73
fi
exec "$@")GUARD";

}  // namespace

DiskUtility::GuardTools& DiskUtility::guardTools() {
    static GuardTools tools;
    return tools;
}

DiskUtility::DeletionAuthorizationEvidence::DeletionAuthorizationEvidence(std::string ledgerPath,
                                                                          const std::vector<std::string>& folders)
    : ledger(std::move(ledgerPath)) {
    std::ifstream in(ledger, std::ios::binary);
    if (!in) throw lastPosixError(ledger);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw posixError(EIO, ledger);
    ledgerDigest = Sha256::hex(bytes);
    for (const auto& folder : folders) directories.emplace_back(folder, DataPathIdentity::capture(folder));
}

std::pair<std::string, std::vector<std::string>> DiskUtility::guardedCommand(
    const GuardedIdentity& identity, const std::optional<DeletionAuthorizationEvidence>& evidence,
    const std::string& diskutil, const std::vector<std::string>& command) {
    if (!std::regex_match(identity.device, std::regex("^disk[0-9]+s[0-9]+$")) || command.empty())
        throw corruptEvidence();
    // Every value reaches the root side as an argument of its own, and only
    // in the form it is meant to have.
    if (identity.volumeUUID && !uuid_text::isValid(*identity.volumeUUID)) throw corruptEvidence();
    if (identity.mount == GuardedIdentity::Mount::at && !isPlainAbsolutePath(identity.mountPoint))
        throw corruptEvidence();
    if (evidence) {
        if (evidence->directories.empty() || !isPlainAbsolutePath(evidence->ledger) ||
            !std::regex_match(evidence->ledgerDigest, std::regex("^[0-9a-f]{64}$")))
            throw corruptEvidence();
        for (const auto& [path, id] : evidence->directories)
            if (!id.device || !id.inode || !isPlainAbsolutePath(path)) throw corruptEvidence();
    }
    const GuardTools& tools = guardTools();
    const char* expectation = identity.mount == GuardedIdentity::Mount::any         ? "any"
                              : identity.mount == GuardedIdentity::Mount::unmounted ? "unmounted"
                                                                                    : "at";
    std::vector<std::string> arguments{"-c",
                                       guardScript,
                                       "moorwick-guard",
                                       diskutil,
                                       identity.device,
                                       identity.volumeUUID ? ascii_case::uppercased(*identity.volumeUUID) : "",
                                       identity.requireAPFS ? "apfs" : "",
                                       expectation,
                                       identity.mount == GuardedIdentity::Mount::at ? identity.mountPoint : "",
                                       evidence ? evidence->ledger : "",
                                       evidence ? evidence->ledgerDigest : "",
                                       std::to_string(evidence ? evidence->directories.size() : 0),
                                       tools.printf,
                                       tools.plutil,
                                       tools.tr,
                                       tools.stat,
                                       tools.shasum};
    if (evidence)
        for (const auto& [path, id] : evidence->directories) {
            arguments.push_back(path);
            arguments.push_back(std::to_string(*id.device) + ":" + std::to_string(*id.inode));
        }
    arguments.insert(arguments.end(), command.begin(), command.end());
    return {"/bin/sh", arguments};
}

std::pair<std::string, std::vector<std::string>> DiskUtility::guardedCandidateMutationCommand(
    const std::string& volumeUUID, const std::string& device, const std::optional<std::string>& mountedAt,
    const DeletionAuthorizationEvidence& evidence, const std::string& diskutil) {
    GuardedIdentity identity{device, volumeUUID, true,
                             mountedAt ? GuardedIdentity::Mount::at : GuardedIdentity::Mount::unmounted,
                             mountedAt.value_or("")};
    std::vector<std::string> command{diskutil};
    if (mountedAt) command.push_back("unmount");
    else command.insert(command.end(), {"apfs", "deleteVolume"});
    command.push_back(device);
    return guardedCommand(identity, evidence, diskutil, command);
}

namespace {

// The digests this process remembers keep a lease, an open descriptor, on
// each of their files: given back before the volume goes, or this process
// would itself hold the volume busy.
void releaseRememberedFilesOn(const std::string& mountPoint) {
    struct stat st {};
    if (::stat(mountPoint.c_str(), &st) == 0) content_digest_memo::forgetFileSystem(st.st_dev);
}

}  // namespace

void DiskUtility::unmount(const std::string& mountPoint, bool force) const {
    releaseRememberedFilesOn(mountPoint);
    std::vector<std::string> arguments{"unmount"};
    if (force) arguments.push_back("force");
    arguments.push_back(mountPoint);
    run(arguments, diskutilPath, {}, [&](const AdministratorRunner& administrator) {
        // The volume that is mounted there now is the one the root side must
        // still find there after the password prompt.
        VolumeInfo expected = volumeInfo(mountPoint);
        if (!expected.volumeUUID || expected.mountPoint != mountPoint)
            throw DiskUtilityFailure::privilegeRequired("diskutil unmount");
        GuardedIdentity identity{expected.deviceIdentifier, expected.volumeUUID, false, GuardedIdentity::Mount::at,
                                 mountPoint};
        std::vector<std::string> command{diskutilPath, "unmount"};
        if (force) command.push_back("force");
        command.push_back(expected.deviceIdentifier);
        auto [shell, shellArguments] = guardedCommand(identity, std::nullopt, diskutilPath, command);
        return administrator(shell, shellArguments);
    });
}

void DiskUtility::unmountCandidate(const std::string& volumeUUID, const std::string& mountPoint,
                                   const DeletionAuthorizationEvidence& evidence,
                                   const std::function<void()>& beforeUnmount) const {
    VolumeInfo info = volumeInfo(volumeUUID);
    const std::string device = info.deviceIdentifier;
    auto requireMountedIdentity = [&](const VolumeInfo& current) {
        bool same = isAPFS(current) && current.deviceIdentifier == device && current.volumeUUID &&
                    ascii_case::uppercased(*current.volumeUUID) == ascii_case::uppercased(volumeUUID) && current.mountPoint &&
                    *current.mountPoint == mountPoint;
        if (!same)
            throw DiskUtilityFailure::unexpectedOutput("diskutil info", "Candidate identity or mount changed for " +
                                                                            volumeUUID);
    };
    requireMountedIdentity(info);
    releaseRememberedFilesOn(mountPoint);
    run({"unmount", device}, diskutilPath,
        [&] {
            requireMountedIdentity(volumeInfo(device));
            if (beforeUnmount) beforeUnmount();
        },
        [&](const AdministratorRunner& administrator) {
            auto [shell, arguments] =
                guardedCandidateMutationCommand(volumeUUID, device, mountPoint, evidence, diskutilPath);
            return administrator(shell, arguments);
        });
}

void DiskUtility::deleteAPFSVolume(const std::string& volumeUUID, bool requireUnmounted,
                                   const std::optional<DeletionAuthorizationEvidence>& evidence,
                                   const std::function<void()>& beforeDeletion) const {
    // The volume must be the APFS volume with that UUID.
    VolumeInfo info = volumeInfo(volumeUUID);
    bool matches = !volumeUUID.empty() && isAPFS(info) && info.volumeUUID &&
                   ascii_case::uppercased(*info.volumeUUID) == ascii_case::uppercased(volumeUUID) && !whitespace::trimmed(info.deviceIdentifier).empty() &&
                   (!requireUnmounted || unmounted(info));
    if (!matches)
        throw DiskUtilityFailure::unexpectedOutput("diskutil info", "APFS volume identity does not match " + volumeUUID);
    const std::string device = info.deviceIdentifier;

    // Delete by device, re-checked before every attempt.
    auto beforeAttempt = [&] {
        VolumeInfo current = volumeInfo(device);
        bool same = isAPFS(current) && current.deviceIdentifier == device && current.volumeUUID &&
                    ascii_case::uppercased(*current.volumeUUID) == ascii_case::uppercased(volumeUUID) && (!requireUnmounted || unmounted(current));
        if (!same)
            throw DiskUtilityFailure::unexpectedOutput("diskutil info",
                                                       "APFS device identity or mount changed for " + volumeUUID);
        if (beforeDeletion) beforeDeletion();
    };
    auto fallback = [&](const AdministratorRunner& administrator) {
        if (requireUnmounted) {
            if (!evidence) throw DiskUtilityFailure::privilegeRequired("diskutil apfs deleteVolume");
            auto [shell, arguments] =
                guardedCandidateMutationCommand(volumeUUID, device, std::nullopt, *evidence, diskutilPath);
            return administrator(shell, arguments);
        }
        // Even without the unmounted requirement the root side proves that the
        // device still names this APFS volume after the password prompt.
        GuardedIdentity identity{device, volumeUUID, true, GuardedIdentity::Mount::any, ""};
        auto [shell, arguments] = guardedCommand(identity, evidence, diskutilPath,
                                                 {diskutilPath, "apfs", "deleteVolume", device});
        return administrator(shell, arguments);
    };
    run({"apfs", "deleteVolume", device}, diskutilPath, beforeAttempt, fallback);

    // The volume is gone; so is its saved passphrase.
    APFSVolumeEncryption::removeSavedPassphrase(volumeUUID);
}

}  // namespace moorwick
