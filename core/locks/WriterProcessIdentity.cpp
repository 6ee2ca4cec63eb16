/*
 * Converts a process identity to and from its property-list form and builds the errors that refuse
 * shared writes. Decoding checks the kind and range of the numbers before narrowing them, so a
 * damaged record throws instead of yielding the identity of some other process. The error
 * factories hand an untranslated template with its arguments to the base class and also keep the
 * raw reason and process, from which errorDescription later builds the text in the interface
 * language.
 */
#include "core/locks/WriterProcessIdentity.hpp"

#include "core/l10n/Localization.hpp"

namespace moorwick {
namespace {

// The marks are filled in order with process ID, executable path and reason. Both
// incompatibleWriter and errorDescription pass their arguments in that order, so a change here
// must fit both.
constexpr const char* kIncompatible =
    "仍有无法确认写入兼容性的 Moorwick 进程（PID %@，%@）：%@。请退出该进程后重试；现有副本已保留。";
constexpr const char* kInspectionWithPID = "无法确认运行中的 Moorwick 写入进程（PID %@）：%@。已暂停写入并保留现有副本。";
constexpr const char* kInspection = "无法确认运行中的 Moorwick 写入进程：%@。已暂停写入并保留现有副本。";
constexpr const char* kTests = "测试进程不能写入用户的 Moorwick 数据目录；请注入独立测试目录。";

Error corrupt(const std::string& key) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "进程身份记录缺少或损坏：%@", {key});
}

// An absent key and a value of another kind end in the same error; no default is substituted.
int64_t requiredInteger(const plist::Value& value, const std::string& key) {
    auto v = value.find(key);
    if (!v || !v->isInteger()) throw corrupt(key);
    return *v->integerValue();
}

}  // namespace

plist::Value WriterProcessIdentity::encoded() const {
    plist::Value v;
    v.set("processID", plist::Value(int64_t{processID}));
    v.set("userID", plist::Value(int64_t{userID}));
    v.set("startSeconds", plist::Value(startSeconds));
    v.set("startMicroseconds", plist::Value(startMicroseconds));
    v.set("executablePath", plist::Value(executablePath));
    return v;
}

WriterProcessIdentity WriterProcessIdentity::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw corrupt("process");
    WriterProcessIdentity id;
    int64_t pid = requiredInteger(value, "processID");
    int64_t uid = requiredInteger(value, "userID");
    int64_t seconds = requiredInteger(value, "startSeconds");
    int64_t micro = requiredInteger(value, "startMicroseconds");
    // The ranges are checked before the casts below: 4294967297 cast to 32 bits would become 1 and
    // name a different process.
    if (pid < INT32_MIN || pid > INT32_MAX) throw corrupt("processID");
    if (uid < 0 || uid > UINT32_MAX) throw corrupt("userID");
    // The field is unsigned, so a stored -1 would otherwise turn into 18446744073709551615.
    if (seconds < 0) throw corrupt("startSeconds");
    if (micro < 0) throw corrupt("startMicroseconds");
    auto path = value.string("executablePath");
    if (!path) throw corrupt("executablePath");
    id.processID = static_cast<int32_t>(pid);
    id.userID = static_cast<uint32_t>(uid);
    id.startSeconds = static_cast<uint64_t>(seconds);
    id.startMicroseconds = static_cast<uint64_t>(micro);
    id.executablePath = *path;
    return id;
}

WriterAdmissionError::WriterAdmissionError(Case c, std::string text, std::vector<std::string> arguments)
    : Error(domain, static_cast<int>(c), std::move(text), std::move(arguments)), case_(c) {}

WriterAdmissionError WriterAdmissionError::incompatibleWriter(const WriterProcessIdentity& process,
                                                              const std::string& reason) {
    WriterAdmissionError e(Case::incompatibleWriter, kIncompatible,
                           {std::to_string(process.processID), process.executablePath, reason});
    e.reason_ = reason;
    // errorDescription dereferences process_ for this case without testing it, so it must be set
    // here.
    e.process_ = process;
    e.processID_ = process.processID;
    return e;
}

// Whether a process ID is present picks the template, because the second one has a single mark.
// errorDescription makes the same choice from processID_, which keeps both texts in step.
WriterAdmissionError WriterAdmissionError::inspectionFailed(std::optional<int32_t> processID, const std::string& reason) {
    WriterAdmissionError e = processID
                                 ? WriterAdmissionError(Case::inspectionFailed, kInspectionWithPID,
                                                        {std::to_string(*processID), reason})
                                 : WriterAdmissionError(Case::inspectionFailed, kInspection, {reason});
    e.reason_ = reason;
    e.processID_ = processID;
    return e;
}

WriterAdmissionError WriterAdmissionError::defaultDataInTests() {
    return WriterAdmissionError(Case::defaultDataInTests, kTests, {});
}

std::string WriterAdmissionError::errorDescription() const {
    switch (case_) {
        case Case::incompatibleWriter:
            // The reason is translated here, at display time; the arguments held by the base class
            // contain it untranslated.
            return localizedFormat(kIncompatible,
                                   {std::to_string(process_->processID), process_->executablePath, localized(reason_)});
        case Case::inspectionFailed:
            if (processID_) return localizedFormat(kInspectionWithPID, {std::to_string(*processID_), localized(reason_)});
            return localizedFormat(kInspection, {localized(reason_)});
        case Case::defaultDataInTests: return localized(kTests);
    }
    // Each named case returns above, so this is reached only if case_ holds a value outside the
    // enumeration.
    return description();
}

}  // namespace moorwick
