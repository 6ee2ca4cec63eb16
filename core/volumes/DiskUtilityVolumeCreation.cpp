// Bringing a dedicated APFS data volume into existence and making an existing
// one usable: creation with proof of which volume appeared, naming, unlocking
// with a passphrase on standard input, and ownership handling of a mount.
#include "core/jobs/CancellationError.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>

namespace moorwick {
namespace {

// Builds text for error messages only. Words are not quoted, so the result must not be handed to a
// shell; commands are run from the argument vector.
std::string joined(const std::string& head, const std::vector<std::string>& words) {
    std::string out = head;
    for (const auto& w : words) out += " " + w;
    return out;
}

// Letters, marks and digits of any script, and ".", "-", "_".
bool allowedInVolumeName(UChar32 c) {
    if (c == '.' || c == '-' || c == '_') return true;
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Replaces each disallowed code point with an underscore, strips separators from both ends, then
// shortens. For example "My App!" becomes "My_App_" and then "My_App". A value with nothing left,
// such as "!!!", gives "data", so the component is never empty.
std::string sanitizedVolumeNameComponent(const std::string& value, int limit) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(value);
    icu::UnicodeString cleaned;
    for (int32_t i = 0; i < source.length();) {
        UChar32 c = source.char32At(i);
        cleaned.append(allowedInVolumeName(c) ? c : static_cast<UChar32>('_'));
        // Advances by one or two UTF-16 units, so a character outside the basic plane yields a
        // single underscore and is never split.
        i += U16_LENGTH(c);
    }
    auto isSeparator = [](UChar c) { return c == '.' || c == '_' || c == '-'; };
    int32_t start = 0, end = cleaned.length();
    while (start < end && isSeparator(cleaned.charAt(start))) ++start;
    while (end > start && isSeparator(cleaned.charAt(end - 1))) --end;
    cleaned = icu::UnicodeString(cleaned, start, end - start);
    // Keep the first `limit` characters as a reader sees them (grapheme clusters).
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If ICU cannot supply an iterator, the text stays at its full length rather than failing the
    // naming.
    if (U_SUCCESS(status)) {
        characters->setText(cleaned);
        int32_t count = 0, boundary = characters->first();
        while (count < limit) {
            int32_t next = characters->next();
            if (next == icu::BreakIterator::DONE) break;
            boundary = next;
            ++count;
        }
        // Cuts only when the limit was reached; shorter text is left alone. Text of exactly the
        // limit has its boundary at the end, so the cut removes nothing. A letter with a combining
        // accent counts as one character and stays whole.
        if (count >= limit) cleaned.truncate(boundary);
    }
    std::string out;
    cleaned.toUTF8String(out);
    return out.empty() ? "data" : out;
}

// Six characters lie within the first group of eight hexadecimal digits, so no dash is included.
// That gives about 16.7 million values, which makes a clash unlikely but not impossible.
std::string randomSuffix() {
    return ascii_case::lowercased(uuid_text::random()).substr(0, 6);
}

struct MountOption {
    uint32_t flag;
    const char* word;
};
// Table order, not bit order, sets the order of words in the option string.
constexpr MountOption mountOptionTable[] = {{0x1, "rdonly"}, {0x10, "nodev"}, {0x8, "nosuid"}, {0x4, "noexec"},
                                            {0x200000, "noowners"}};
// Must stay the same bit as the noowners entry above, since setOwnershipForRestore clears it to
// keep that word out.
constexpr uint32_t ignoreOwnershipFlag = 0x200000;

}  // namespace

// The app name is used only when the bundle identifier is null; a present but empty one gives
// "data". A result looks like Moorwick-com.example.app-Caches-3fa91c. With limits of 40 and 24,
// the whole name has at most 81 visible characters.
std::string DiskUtility::makeVolumeName(const std::optional<std::string>& bundleIdentifier, const std::string& appName,
                                        const std::string& directoryName) {
    return "Moorwick-" + sanitizedVolumeNameComponent(bundleIdentifier.value_or(appName), 40) + "-" +
           sanitizedVolumeNameComponent(directoryName, 24) + "-" + randomSuffix();
}

// Flags 0x9 give "rdonly,nosuid,nobrowse" and 0 gives "nobrowse". The closing word is always
// present, so the comma after each option never dangles. Bits outside the table are dropped.
std::string DiskUtility::updateOptions(uint32_t flags) {
    std::string out;
    for (const auto& option : mountOptionTable)
        if (flags & option.flag) out += std::string(option.word) + ",";
    return out + "nobrowse";
}

// Reads one container strictly: any doubt about its identity or its volumes throws, because
// createAPFSVolume compares two such readings to prove what was added.
DiskUtility::CreationContainer DiskUtility::creationContainer(const std::string& container) const {
    std::vector<std::string> arguments{"apfs", "list", "-plist", container};
    plist::Dictionary listing = runPlist(arguments);
    auto ambiguous = [&] {
        return DiskUtilityFailure::unexpectedOutput(joined("diskutil", arguments), "Ambiguous APFS container identity");
    };
    auto containers = listing.find("Containers");
    if (containers == listing.end() || !containers->second.isArray() || containers->second.arrayValue()->size() != 1)
        throw ambiguous();
    const plist::Value& only = containers->second.arrayValue()->front();
    if (!only.isDictionary()) throw ambiguous();
    auto reference = only.string("ContainerReference");
    auto uuid = only.string("APFSContainerUUID");
    // The listing must name the very container that was asked for, so a reply about another one is
    // never recorded under this name.
    if (!reference || *reference != container || !uuid || uuid->empty()) throw ambiguous();
    const plist::Value* volumes = only.find("Volumes");
    if (!volumes || !volumes->isArray()) throw ambiguous();
    // For disk5 this accepts disk5s1 and disk5s12 but rejects disk50s1 and disk5s1s1. The
    // container goes into the pattern unescaped; createAPFSVolume checks its form beforehand.
    std::regex devicePattern("^" + container + "s[0-9]+$");
    CreationContainer result{ascii_case::uppercased(*uuid), {}};
    std::set<std::string> uuids, devices;
    for (const plist::Value& v : *volumes->arrayValue()) {
        if (!v.isDictionary()) throw ambiguous();
        auto volumeUUID = v.string("APFSVolumeUUID");
        auto device = v.string("DeviceIdentifier");
        auto name = v.string("Name");
        if (!volumeUUID || volumeUUID->empty() || !device || !std::regex_match(*device, devicePattern) || !name)
            throw ambiguous();
        // A repeated UUID or device would make the later before-and-after comparison meaningless,
        // so either one throws.
        if (!uuids.insert(ascii_case::uppercased(*volumeUUID)).second || !devices.insert(*device).second) throw ambiguous();
        result.volumes.push_back({ascii_case::uppercased(*volumeUUID), *device, *name});
    }
    return result;
}

// Returns the device identifier of the new volume, which is left unmounted. A failed proof throws
// without removing anything, so a volume may exist even though this method failed.
std::string DiskUtility::createAPFSVolume(const std::string& container, const std::string& name,
                                          const std::optional<APFSVolumeEncryption::Credentials>& encryption) const {
    // Check the arguments, read the container, add the volume.
    if (!std::regex_match(container, std::regex("^disk[0-9]+$")) || name.empty())
        throw DiskUtilityFailure::unexpectedOutput("diskutil apfs addVolume", "Invalid container or volume name");
    // Must be read before the volume is added; it is the baseline that decides which volume counts
    // as fresh.
    CreationContainer before = creationContainer(container);
    std::vector<std::string> arguments{"apfs", "addVolume", container, "APFS", name, "-nomount"};
    // Only the switch enters the arguments. The passphrase itself goes through standard input, so
    // it appears neither in the argument list nor in the error text built from it.
    if (encryption) arguments.push_back("-stdinpassphrase");
    std::string command = joined("diskutil", arguments);
    // The encrypted form has no retry with administrator rights; the plain form goes through run
    // and may escalate.
    if (encryption) runWithPassphrase(arguments, encryption->passphrase);
    else run(arguments, diskutilPath);

    // Prove that exactly one fresh volume of that name appeared.
    CreationContainer after = creationContainer(container);
    auto unproven = [&] {
        return DiskUtilityFailure::unexpectedOutput(command,
                                                    "Cannot prove exactly one fresh volume in the original APFS container");
    };
    // The same disk number can come to denote another container, so the UUID decides whether both
    // readings are of the same one.
    if (after.uuid != before.uuid) throw unproven();
    std::set<std::string> beforeUUIDs, afterUUIDs, beforeDevices;
    for (const auto& v : before.volumes) beforeUUIDs.insert(v.uuid), beforeDevices.insert(v.device);
    for (const auto& v : after.volumes) afterUUIDs.insert(v.uuid);
    // Every earlier volume must still be there. std::includes needs sorted ranges, which std::set
    // provides.
    if (!std::includes(afterUUIDs.begin(), afterUUIDs.end(), beforeUUIDs.begin(), beforeUUIDs.end())) throw unproven();
    std::vector<CreationContainer::Volume> fresh;
    for (const auto& v : after.volumes)
        if (!beforeUUIDs.count(v.uuid)) fresh.push_back(v);
    // With A and B before, A, B and C after leaves C as the one fresh volume; a further D makes
    // two and throws. A new UUID on a device that was already in use is refused as well.
    if (fresh.size() != 1 || fresh.front().name != name || beforeDevices.count(fresh.front().device)) throw unproven();
    return fresh.front().device;
}

// Validates the passphrase before anything is started and ends it with a newline on standard
// input. A timeout and a non-zero status become the same failure, which carries none of the
// command's output.
ShellCommandResult DiskUtility::runWithPassphrase(const std::vector<std::string>& arguments,
                                                  const std::string& passphrase) const {
    APFSVolumeEncryption::validate(passphrase);
    ShellCommandResult result = runner_->run(diskutilPath, arguments, passphrase + "\n", commandTimeout_);
    // Comes first because the process may still be running and acting on the volume; the general
    // failure below would hide that from the caller.
    if (result.runningProcess) throw ShellCommandUnconfirmedTermination(*result.runningProcess);
    if (result.timedOut || result.status != 0) throw APFSVolumeEncryptionFailure::commandFailed();
    return result;
}

// Success is confirmed by reading the volume again, not by the exit status alone. The passphrase
// is remembered only after that, and only if a UUID exists to file it under.
void DiskUtility::unlockVolume(const std::string& volume, const std::string& passphrase) const {
    runWithPassphrase({"apfs", "unlockVolume", volume, "-user", "disk", "-stdinpassphrase", "-nomount"}, passphrase);
    VolumeInfo info = volumeInfo(volume);
    if (info.isLocked) throw APFSVolumeEncryptionFailure::commandFailed();
    if (info.volumeUUID) APFSVolumeEncryption::rememberVerifiedPassphrase(passphrase, *info.volumeUUID);
}

// Checks the passphrase without unlocking, so the lock state is not examined afterwards. The
// volume is read only to learn its UUID, yet a failure of that read also fails this call.
void DiskUtility::verifyPassphrase(const std::string& volume, const std::string& passphrase) const {
    runWithPassphrase({"apfs", "unlockVolume", volume, "-user", "disk", "-stdinpassphrase", "-verify"}, passphrase);
    VolumeInfo info = volumeInfo(volume);
    if (info.volumeUUID) APFSVolumeEncryption::rememberVerifiedPassphrase(passphrase, *info.volumeUUID);
}

// Returns normally only if the volume was already unlocked or has just been unlocked. Apart from
// cancellation and an unconfirmed termination, failure to unlock is reported as waiting for
// unlock.
void DiskUtility::unlockIfNeeded(const VolumeInfo& info) const {
    if (!info.isEncrypted && !info.isLocked) return;
    if (!info.volumeUUID) {
        if (info.isLocked) throw APFSVolumeEncryptionFailure::waitingForUnlock(info.deviceIdentifier);
        return;
    }
    const std::string& uuid = *info.volumeUUID;
    std::optional<std::string> passphrase;
    // The lookup also runs for an encrypted volume that is already unlocked. A lookup error counts
    // as having no passphrase, so it cannot fail an unlocked volume.
    try {
        passphrase = APFSVolumeEncryption::reusablePassphrase(uuid);
    } catch (const Error&) {
        passphrase.reset();
    }
    if (!info.isLocked) return;
    if (!passphrase) throw APFSVolumeEncryptionFailure::waitingForUnlock(uuid);
    try {
        unlockVolume(uuid, *passphrase);
    } catch (const ShellCommandUnconfirmedTermination&) {
        throw;
    } catch (const Error& e) {
        // Cancelling says nothing about whether the passphrase is right, so this test must precede
        // the step that forgets it.
        if (CancellationError::matches(e)) throw CancellationError();
        APFSVolumeEncryption::forgetTransientPassphrase(uuid);
        throw APFSVolumeEncryptionFailure::waitingForUnlock(uuid);
    }
}

// With enabled set, flags 0x200008 give "nosuid,nobrowse,owners"; without it they give
// "nosuid,noowners,nobrowse", which repeats the original state. Clearing the bit first keeps
// owners and noowners from appearing together.
void DiskUtility::setOwnershipForRestore(const std::string& mountPoint, uint32_t originalFlags, bool enabled) const {
    uint32_t flags = enabled ? originalFlags & ~ignoreOwnershipFlag : originalFlags;
    std::string options = updateOptions(flags) + (enabled ? ",owners" : "");
    std::vector<std::string> arguments{"-u", "-o", options, mountPoint};
    // The privileged re-run happens after a password prompt that can last
    // minutes: the root side first proves that the same volume is still
    // mounted at that path.
    std::optional<VolumeInfo> expected;
    auto fallback = [&](const AdministratorRunner& administrator) {
        // Without a UUID the root side could not tell one volume from another, so this stops with
        // a lack of rights instead of asking for a password.
        if (!expected || !expected->volumeUUID)
            throw DiskUtilityFailure::privilegeRequired(joined("mount", arguments));
        // The false lifts the APFS requirement, so a volume with another filesystem can be handled
        // too.
        GuardedIdentity identity{expected->deviceIdentifier, expected->volumeUUID, false, GuardedIdentity::Mount::at,
                                 mountPoint};
        std::vector<std::string> command{mountPath};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto [shell, shellArguments] = guardedCommand(identity, std::nullopt, diskutilPath, command);
        return administrator(shell, shellArguments);
    };
    auto before = [&] {
        if (expected) return;
        try {
            // A failed read leaves the identity empty, which the fallback then turns into the
            // privilege error.
            expected = volumeInfo(mountPoint);
        } catch (const Error&) {
            expected.reset();
        }
    };
    // The identity is read inside the fallback, just before the administrator runner is called, so
    // a mount update that succeeds without extra rights needs no diskutil query.
    run(arguments, mountPath, {}, [&](const AdministratorRunner& administrator) {
        before();
        return fallback(administrator);
    });
}

}  // namespace moorwick
