/*
 * Collects log details about a drive from three sources: the volume's own facts, the disk tool's
 * property list and the system profiler's JSON. diskInterfaceInfo ties them together: it takes the
 * device identifier and physical store from the disk tool and the name from the volume, then hands
 * all three to connectionSpeedInfo as search terms. That method goes through the profiler reports
 * one by one and lets searchDeviceRecursive walk each device tree. A source that fails shortens
 * the result or leaves an error entry rather than ending the collection.
 */
#include "core/diagnostics/DriveFacts.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/metadata/FileFacts.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

namespace moorwick {
namespace {

std::string lower(const std::string& s) {
    std::string out;
    // Lower-casing goes through ICU so that letters beyond ASCII are folded too, as volume names
    // may hold them.
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}

bool containsIgnoringCase(const std::string& haystack, const std::string& needle) {
    // An empty needle is found in every text, so empty terms must be dropped before a search, as
    // connectionSpeedInfo does.
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

std::string textField(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    // A missing key and a value of another type both give an empty string, so an odd record is
    // passed over instead of throwing.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The term has to lie within the field, not the reverse: "disk4" matches a field "disk4s2", but
// "disk4s2" does not match a field "disk4". The record's own names are tried first, then each
// medium's volume names and its BSD name.
bool recordMatches(const nlohmann::json& record, const std::vector<std::string>& terms) {
    std::string name = lower(textField(record, "_name"));
    std::string bsd = lower(textField(record, "bsd_name"));
    for (const auto& t : terms)
        if (containsIgnoringCase(name, t) || containsIgnoringCase(bsd, t)) return true;
    auto media = record.find("Media");
    if (media == record.end() || !media->is_array()) return false;
    for (const auto& m : *media) {
        if (!m.is_object()) continue;
        if (auto vols = m.find("volumes"); vols != m.end() && vols->is_array())
            for (const auto& v : *vols)
                if (v.is_object())
                    for (const auto& t : terms)
                        if (containsIgnoringCase(textField(v, "_name"), t)) return true;
        for (const auto& t : terms)
            if (containsIgnoringCase(textField(m, "bsd_name"), t)) return true;
    }
    return false;
}

}  // namespace

LogDetails DriveFacts::volumeInfo(const std::string& path) const {
    file_facts::VolumeFacts facts;
    try {
        facts = file_facts::volumeFacts(path);
    } catch (const Error& e) {
        // Facts are read in one call, so a failure leaves the error as the only entry.
        return {{"volume_info_error", localizedDescription(e)}};
    }
    LogDetails out;
    if (facts.name) out.emplace_back("volume_name", *facts.name);
    if (facts.totalCapacity) out.emplace_back("total_capacity", LocalizedByteCountFormatter::string(*facts.totalCapacity));
    if (facts.availableCapacity)
        out.emplace_back("available_capacity", LocalizedByteCountFormatter::string(*facts.availableCapacity));
    if (facts.formatDescription) out.emplace_back("file_system", *facts.formatDescription);
    // The outer test asks whether the fact is known, the dereference what it is: a known false is
    // logged as "false", an unknown one is left out.
    if (facts.removable) out.emplace_back("removable", *facts.removable ? "true" : "false");
    if (facts.ejectable) out.emplace_back("ejectable", *facts.ejectable ? "true" : "false");
    return out;
}

LogDetails DriveFacts::diskInterfaceInfo(const std::string& path) const {
    LogDetails out;
    std::string diskIdentifier, physicalStore;
    try {
        std::string output = DiagnosticCommand::run(commands_.diskutil, {"info", "-plist", path}, 5, 16777216);
        // Output that is not a property list adds nothing.
        auto info = plist::Value::tryParse(output);
        if (info && info->isDictionary()) {
            // The media name is only a substitute, logged when no device location is given.
            if (auto loc = info->string("DeviceLocation")) out.emplace_back("device_location", *loc);
            else if (auto media = info->string("MediaName")) out.emplace_back("media_name", *media);
            if (auto block = info->integer("DeviceBlockSize"))
                out.emplace_back("block_size", std::to_string(*block) + " Bytes");
            if (auto bus = info->string("BusProtocol")) out.emplace_back("bus_protocol", *bus);
            if (auto uuid = info->string("VolumeUUID")) out.emplace_back("volume_uuid", *uuid);
            // The identifier and the physical store are not logged here; they serve as search
            // terms below and stay empty if absent.
            diskIdentifier = info->string("DeviceIdentifier").value_or("");
            // find may return null and the value may not be an array; both are ruled out, and
            // emptiness too, before front() is used. Only the first store is searched for.
            if (const auto* stores = info->find("APFSPhysicalStores"); stores && stores->arrayValue() &&
                                                                      !stores->arrayValue()->empty())
                physicalStore = stores->arrayValue()->front().string("APFSPhysicalStore").value_or("");
        }
    } catch (const Error& e) {
        // The error takes the place of the disk details, but the speed search below still runs
        // with whatever terms are left.
        out = {{"diskutil_error", localizedDescription(e)}};
    }
    std::string volumeName;
    // Without a volume name the device is searched by its identifiers only.
    ignoreFailure([&] {
        volumeName = file_facts::volumeFacts(path).name.value_or("");
    });
    auto speed = connectionSpeedInfo(volumeName, diskIdentifier, physicalStore);
    out.insert(out.end(), speed.begin(), speed.end());
    return out;
}

LogDetails DriveFacts::connectionSpeedInfo(const std::string& volumeName, const std::string& diskIdentifier,
                                             const std::string& physicalStore) const {
    std::vector<std::string> terms;
    // Empty values are left out, since an empty term would match the first record of any report.
    for (const auto* v : {&volumeName, &diskIdentifier, &physicalStore})
        if (!v->empty()) terms.push_back(*v);
    // The first string is used twice: as the argument for the profiler and as the key of the
    // device list in its report. The second becomes the logged connection type.
    const std::pair<const char*, const char*> types[] = {
        {"SPUSBDataType", "USB"}, {"SPThunderboltDataType", "Thunderbolt"}, {"SPNVMExpressDataType", "NVMe"}};
    for (const auto& [dataType, connection] : types) {
        auto report = runSystemProfiler(dataType);
        // A report that could not be had does not end the search; the next type is tried.
        if (!report) continue;
        auto list = report->find(dataType);
        if (list == report->end() || !list->is_array()) continue;
        // The first hit wins, so the order of the table decides when a term occurs in several
        // reports, and later reports are not run.
        if (auto found = searchDeviceRecursive(*list, terms, connection)) return *found;
    }
    // Also the answer when there were no terms at all.
    return {{"interface_speed", "undetected_or_internal"}};
}

std::optional<LogDetails> DriveFacts::searchDeviceRecursive(const nlohmann::json& devices,
                                                           const std::vector<std::string>& searchTerms,
                                                           const std::string& type) {
    if (searchTerms.empty() || !devices.is_array()) return std::nullopt;
    for (const auto& record : devices) {
        if (!record.is_object()) continue;
        // A record is tested before its children, so a matching parent supplies the speed fields
        // and its "_items" are not visited.
        if (recordMatches(record, searchTerms)) {
            LogDetails out;
            auto add = [&](const char* key) {
                if (auto it = record.find(key); it != record.end() && it->is_string())
                    out.emplace_back(key, it->get<std::string>());
            };
            // The type picks the keys to copy and their order in the log. Absent keys are skipped,
            // while connection_type is added to every match, so a USB record without speeds still
            // yields that one entry.
            if (type == "USB") {
                add("device_speed");
                add("host_controller_speed");
            } else if (type == "Thunderbolt") {
                add("link_speed");
                add("link_width");
            } else if (type == "NVMe") {
                add("link_width");
                add("link_speed");
            }
            out.emplace_back("connection_type", type);
            return out;
        }
        // Children are searched with the same terms and type before the next sibling; a find ends
        // the loops at every level.
        if (auto items = record.find("_items"); items != record.end() && items->is_array())
            if (auto found = searchDeviceRecursive(*items, searchTerms, type)) return found;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> DriveFacts::runSystemProfiler(const std::string& dataType) const {
    std::optional<nlohmann::json> found;
    // A profiler that fails, times out or is missing tells nothing of the
    // speed; nor does output that is not JSON.
    ignoreFailure<Error, nlohmann::json::exception>([&] {
        auto json = nlohmann::json::parse(DiagnosticCommand::run(commands_.systemProfiler, {dataType, "-json"}, 5, 16777216));
        // Assigned only once the run and the parse have both succeeded, so any ignored failure
        // leaves the result empty. Only an object can hold the list that the caller looks up by
        // key.
        if (json.is_object()) found = std::move(json);
    });
    return found;
}

}  // namespace moorwick
