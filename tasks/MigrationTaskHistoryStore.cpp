/*
 * Converts jobs to entries, entries to JSON, and JSON back to entries. On the way out an Entry is
 * copied from a job, encoded, and written by save as part of one array. On the way in load parses
 * the file and hands each element to Entry::decode, which throws a JSON exception on a value it
 * can't accept; load catches that per element and carries on. When the document or an element is
 * rejected, keepAside renames the file out of the way of the next save. The store holds nothing
 * but the path and takes no lock of its own.
 */
#include "tasks/MigrationTaskHistoryStore.hpp"

#include "platform/portable/PathComponents.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/identifiers/UuidText.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double referenceDateOffset = 978307200;

// Gives JSON exceptions the same Error form as read failures, so load can log both through one
// helper; the reason fills the placeholder in the message.
Error corruptHistory(const std::string& why) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "任务历史记录格式无效：%@", {why});
}

// Far more than the history of every job the task center keeps.
constexpr size_t maximumHistoryBytes = 16u << 20;

// The whole history file; nullopt when there is none. A link, a folder or a
// FIFO in its place is refused without waiting on it, and a file larger than
// any history by its size, before it is read.
std::optional<std::string> readHistoryFile(const std::string& path) {
    return store_file::read(path, {.maxBytes = maximumHistoryBytes});
}

// The seconds of a date the program's clock can hold (its nanoseconds since
// 1970 fill 64 bits near the year 2262); a stored date past them is damage,
// which converting would turn into undefined behaviour.
bool isRepresentableReferenceDate(double seconds) {
    // With a nanosecond clock the maximum is 9223372036 whole seconds, so the limit is 9223285636.
    // The day taken off keeps rounding in the double away from the edge of the range.
    const double limit =
        std::chrono::duration<double>(std::chrono::duration_cast<std::chrono::seconds>(MigrationJob::Clock::duration::max()))
            .count() -
        86400.0;
    // The offset is added first because the clock counts from 1970, and the absolute value covers
    // dates before 1970 too. A stored 0 is compared as 978307200 and passes.
    return std::isfinite(seconds) && std::fabs(seconds + referenceDateOffset) < limit;
}

// Walks arrays and objects recursively; integers, strings, booleans and null pass. Save needs this
// because the JSON library writes NaN and infinity as null, and a null elapsed or fraction would
// make decode reject the whole entry at the next load.
bool allFinite(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& element : value)
            if (!allFinite(element)) return false;
    return true;
}

// UTC at a resolution of one second: 5 March 2024, 07:08:09 becomes 20240305-070809. Two calls in
// the same second give the same text, so keepAside adds a random part.
std::string timestampForName() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

// The reference points into the JSON value, which must outlive it. A missing key and a value that
// is no string both throw a JSON exception.
const std::string& requireString(const nlohmann::json& value, const char* key) {
    return value.at(key).get_ref<const std::string&>();
}

// Integers are accepted as well as floats, so a stored 12 reads as 12.0. The explicit check puts
// the key's name in the logged reason.
double requireNumber(const nlohmann::json& value, const char* key) {
    const auto& v = value.at(key);
    if (!v.is_number()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", &v);
    return v.get<double>();
}

// Absent and null both mean "no value".
const nlohmann::json* optionalMember(const nlohmann::json& value, const char* key) {
    auto it = value.find(key);
    return it == value.end() || it->is_null() ? nullptr : &*it;
}

// A title or message as the file keeps it: the text as rendered when it was
// written, which every reader of the file can show, and beside it its parts,
// from which a reader shows it in the language of the moment.
nlohmann::json encodedParts(const DisplayText& text) {
    // The list mirrors the pieces in order. Arguments are display texts themselves, so each
    // becomes a nested list of the same shape.
    nlohmann::json pieces = nlohmann::json::array();
    for (const auto& piece : text.pieces()) {
        // The two shapes are told apart by their keys alone: a verbatim piece has "text", a
        // translated one has "key" and "arguments". decodedParts depends on this.
        if (piece.kind == DisplayText::Piece::Kind::verbatim) {
            pieces.push_back({{"text", piece.text}});
            continue;
        }
        nlohmann::json arguments = nlohmann::json::array();
        for (const auto& argument : piece.arguments) arguments.push_back(encodedParts(argument));
        pieces.push_back({{"key", piece.text}, {"arguments", std::move(arguments)}});
    }
    return pieces;
}

// Inverse of encodedParts. The outermost list is depth 0, so nine nested levels are accepted and a
// tenth throws, which bounds the recursion on a damaged file; decodedText then falls back to the
// rendered text.
DisplayText decodedParts(const nlohmann::json& value, int depth = 0) {
    if (!value.is_array() || depth > 8) throw nlohmann::json::type_error::create(302, "text parts are no list", &value);
    std::vector<DisplayText::Piece> pieces;
    for (const auto& piece : value) {
        if (!piece.is_object()) throw nlohmann::json::type_error::create(302, "a text part is no object", &piece);
        if (auto text = piece.find("text"); text != piece.end()) {
            pieces.push_back({DisplayText::Piece::Kind::verbatim, text->get<std::string>(), {}, nullptr});
            continue;
        }
        std::vector<DisplayText> arguments;
        for (const auto& argument : piece.at("arguments")) arguments.push_back(decodedParts(argument, depth + 1));
        pieces.push_back({DisplayText::Piece::Kind::translated, requireString(piece, "key"), std::move(arguments), nullptr});
    }
    return DisplayText(std::move(pieces));
}

// The parts stored under `key` when they can be read; else the rendered
// text of `renderedKey`, as a file written before the parts were kept has it.
DisplayText decodedText(const nlohmann::json& value, const char* key, const char* renderedKey) {
    // Read before the parts are tried, so the rendered text is required even when the parts are
    // intact; without it the entry is rejected.
    const std::string& rendered = requireString(value, renderedKey);
    if (auto parts = optionalMember(value, key)) {
        try {
            return decodedParts(*parts);
        } catch (const nlohmann::json::exception&) {
            // Damaged parts lose nothing the rendered text does not hold.
        }
    }
    return DisplayText(rendered);
}

}  // namespace

// One minute into 2001 is 978307260 seconds after 1970 and gives 60; earlier dates than 2001 come
// out negative.
double secondsSinceReferenceDate(MigrationJob::Clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceDateOffset;
}

// The cast is undefined for values beyond the clock's range, so the caller must pass a
// representable date. Entry::decode checks startedAt for this reason.
MigrationJob::Clock::time_point dateFromReferenceSeconds(double seconds) {
    return MigrationJob::Clock::time_point(std::chrono::duration_cast<MigrationJob::Clock::duration>(
        std::chrono::duration<double>(seconds + referenceDateOffset)));
}

MigrationTaskHistoryStore::Entry::Entry(const MigrationJob& job)
    : id(job.id), title(job.titleText.storable()), category(job.category), resources(job.resources), observedKey(job.observedKey) {
    // One copy of the state supplies status, message, start and outcome, so these fields agree
    // with each other even if the job moves on meanwhile.
    const auto state = job.state();
    status = state.status;
    message = state.message.storable();
    if (state.startedAt) startedAt = secondsSinceReferenceDate(*state.startedAt);
    observedResult = state.observedResult;
    elapsed = job.elapsed(systemUptime());
    fraction = job.fraction();
    // A finished job ignores its control's pause request: it counts as paused only in the
    // attention status with restoredPaused set. For an unfinished job the live request decides.
    if (MigrationJob::isFinished(state.status)) paused = state.status == MigrationJob::Status::attention && state.restoredPaused;
    else paused = job.control->state().pauseRequested;
    rolledBackCleanly = state.rolledBackCleanly;
    cutShort = state.cutShort;
}

nlohmann::json MigrationTaskHistoryStore::Entry::encoded() const {
    nlohmann::json j = {{"id", id},
                        {"title", title.rendered()},
                        {"category", rawValue(category)},
                        {"resources", resources.encoded()},
                        {"status", MigrationJob::rawValue(status)},
                        {"message", message.rendered()},
                        {"titleParts", encodedParts(title)},
                        {"messageParts", encodedParts(message)}};
    // Optional values are written only when present, and the last two flags only when true; decode
    // reads their absence as no value or false. "paused" is written even when false because decode
    // requires it.
    if (startedAt) j["startedAt"] = *startedAt;
    j["elapsed"] = elapsed;
    j["fraction"] = fraction;
    j["paused"] = paused;
    if (observedKey) j["observedKey"] = *observedKey;
    if (observedResult) j["observedResult"] = MigrationJob::rawValue(*observedResult);
    if (rolledBackCleanly) j["rolledBackCleanly"] = true;
    if (cutShort) j["cutShort"] = true;
    return j;
}

// The first value that doesn't fit throws and gives up the whole entry, so no half-filled entry is
// returned. Keys it doesn't look up are ignored.
MigrationTaskHistoryStore::Entry MigrationTaskHistoryStore::Entry::decode(const nlohmann::json& value) {
    if (!value.is_object()) throw nlohmann::json::type_error::create(302, "entry is not an object", &value);
    Entry e;
    e.id = requireString(value, "id");
    if (!uuid_text::isValid(e.id)) throw nlohmann::json::type_error::create(302, "id is no UUID", &value);
    e.id = uuid_text::canonical(e.id);
    e.title = decodedText(value, "titleParts", "title");
    auto category = migrationCategoryFromRawValue(requireString(value, "category"));
    if (!category) throw nlohmann::json::type_error::create(302, "unknown category", &value);
    e.category = *category;
    e.resources = MigrationResources::decode(value.at("resources"));
    auto status = MigrationJob::statusFromRawValue(requireString(value, "status"));
    if (!status) throw nlohmann::json::type_error::create(302, "unknown status", &value);
    e.status = *status;
    e.message = decodedText(value, "messageParts", "message");
    // Absent or null leaves the start empty, but a number out of range rejects the entry. With a
    // nanosecond clock 9000000000 fails, since adding the offset gives 9978307200, above the limit
    // of 9223285636.
    if (optionalMember(value, "startedAt")) {
        e.startedAt = requireNumber(value, "startedAt");
        if (!isRepresentableReferenceDate(*e.startedAt))
            throw nlohmann::json::type_error::create(302, "startedAt is past the dates the clock holds", &value);
    }
    e.elapsed = requireNumber(value, "elapsed");
    e.fraction = requireNumber(value, "fraction");
    e.paused = value.at("paused").get<bool>();
    if (auto key = optionalMember(value, "observedKey")) e.observedKey = key->get<std::string>();
    // An unknown name here rejects the entry, unlike damaged text parts, which have a rendered
    // text to fall back on.
    if (auto result = optionalMember(value, "observedResult")) {
        auto parsed = MigrationJob::observedResultFromRawValue(result->get<std::string>());
        if (!parsed) throw nlohmann::json::type_error::create(302, "unknown observed result", &value);
        e.observedResult = parsed;
    }
    if (auto cleanly = optionalMember(value, "rolledBackCleanly")) e.rolledBackCleanly = cleanly->get<bool>();
    if (auto cut = optionalMember(value, "cutShort")) e.cutShort = cut->get<bool>();
    return e;
}

std::string MigrationTaskHistoryStore::defaultFilePath() {
    return user_paths::applicationSupport() + "/migration-task-history.json";
}

// Only stores the path; the disk is first touched by load or save.
MigrationTaskHistoryStore::MigrationTaskHistoryStore(std::string filePath) : filePath_(std::move(filePath)) {}

std::vector<MigrationTaskHistoryStore::Entry> MigrationTaskHistoryStore::load() const {
    auto& logger = AppLogger::shared();
    auto fail = [&](const Error& error, LogDetails context) {
        for (auto& detail : AppLogger::errorDetails(error, "error")) context.push_back(std::move(detail));
        logger.logContext("读取任务历史失败", context, LogLevel::error);
    };
    nlohmann::json document;
    try {
        auto bytes = readHistoryFile(filePath_);
        // No file means no history yet, so nothing is logged or set aside.
        if (!bytes) return {};
        document = nlohmann::json::parse(*bytes);
        // Thrown inside the try, so the handler just below logs it and sets the file aside like a
        // failed read. Text that is not JSON at all reaches the second handler.
        if (!document.is_array()) throw corruptHistory("not an array");
    } catch (const Error& error) {
        fail(error, {{"path", filePath_}});
        keepAside();
        return {};
    } catch (const nlohmann::json::exception& error) {
        fail(corruptHistory(error.what()), {{"path", filePath_}});
        keepAside();
        return {};
    }
    std::vector<Entry> entries;
    bool damaged = false;
    for (size_t index = 0; index < document.size(); ++index) {
        try {
            entries.push_back(Entry::decode(document[index]));
        } catch (const nlohmann::json::exception& error) {
            // One unreadable job does not cost the others their history.
            damaged = true;
            // The index is the position in the file, not in the returned list. If the second of
            // three elements is damaged, 1 is logged and the third element is returned at position
            // 1.
            fail(corruptHistory(error.what()), {{"path", filePath_}, {"entry_index", std::to_string(index)}});
        }
    }
    // Done once after the loop, since the first rename already takes the file from its path. The
    // entries that could be read are back under that path only after the next save.
    if (damaged) keepAside();
    return entries;
}

// The new name stays in the same folder, so the rename never crosses file systems. The eight
// random characters matter because rename replaces an existing target, and two files set aside in
// one second would otherwise share a name.
void MigrationTaskHistoryStore::keepAside() const {
    const std::string aside = path_components::appending(
        path_components::parent(filePath_), std::string(asidePrefix) + timestampForName() + "-" +
                                               uuid_text::random().substr(0, 8) + ".json");
    if (::rename(filePath_.c_str(), aside.c_str()) == 0)
        AppLogger::shared().logContext("任务历史已另存", {{"path", filePath_}, {"aside_path", aside}}, LogLevel::warn);
}

void MigrationTaskHistoryStore::save(const std::vector<Entry>& entries) const {
    try {
        user_paths::createDirectories(path_components::parent(filePath_));
        nlohmann::json array = nlohmann::json::array();
        for (const auto& entry : entries) array.push_back(entry.encoded());
        // Checked before anything is written, so a bad number leaves the old file as it was; the
        // throw lands in the handler below and is logged like a failed write.
        if (!allFinite(array)) throw Error(error_domain::cocoa, cocoa_code::fileWriteUnknown, "任务历史包含无效的数值。");
        // Compact output with non-ASCII text kept as UTF-8. The replace handler swaps invalid
        // bytes for the replacement character; the default would throw a JSON exception, which the
        // handler below does not catch.
        DurableFile::write(array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), filePath_, 0644);
    } catch (const Error& error) {
        LogDetails details{{"path", filePath_}};
        for (auto& detail : AppLogger::errorDetails(error, "error")) details.push_back(std::move(detail));
        AppLogger::shared().logContext("保存任务历史失败", details, LogLevel::error);
    }
}

}  // namespace moorwick
