/*
 * Writes the record by which a guardian process declares itself ready, and checks such a record
 * against a process, an executable and a build. The guardian's side builds the record from its own
 * process and publishes it; the other side calls matches, which reads the file afresh each time. A
 * match needs every test to pass, and a missing or damaged record is a plain no.
 */
#include "updates/guardian/GuardianReadiness.hpp"

#include "core/diagnostics/MainBundleInfo.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/plist/PropertyList.hpp"

#include <unistd.h>

namespace moorwick {

namespace {

Error malformed(const char* what) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "属性列表格式无效：%@", {what});
}

}  // namespace

// Describes the calling process, so it has to run inside the guardian itself. A bundle without a
// build number gives an empty build, which matches later refuses.
GuardianReadiness::GuardianReadiness(const std::string& executable)
    : process(WriterAdmission::identity(::getpid())),
      executableIdentity(DataPathIdentity::capture(executable)),
      build(main_bundle::infoString("CFBundleVersion").value_or("")) {}

plist::Value GuardianReadiness::encoded() const {
    return plist::Value(plist::Dictionary{{"process", process.encoded()},
                                          {"executableIdentity", executableIdentity.encoded()},
                                          {"build", plist::Value(build)}});
}

GuardianReadiness GuardianReadiness::decode(const plist::Value& value) {
    if (!value.isDictionary()) throw malformed("readiness");
    const plist::Value* process = value.find("process");
    const plist::Value* identity = value.find("executableIdentity");
    const plist::Value* build = value.find("build");
    // All three entries are required, and the build must be a string; a partial record is treated
    // as corrupt.
    if (!process || !identity || !build || !build->stringValue()) throw malformed("readiness");
    GuardianReadiness r;
    r.process = WriterProcessIdentity::decode(*process);
    r.executableIdentity = DataPathIdentity::decode(*identity);
    r.build = *build->stringValue();
    return r;
}

void GuardianReadiness::publish(const std::string& folder) const {
    // Mode 0600 limits the record to the user who owns it.
    DurableFile::write(encoded().serialize(plist::Format::binary), folder + "/" + fileName, 0600);
}

bool GuardianReadiness::matches(int32_t pid, const std::string& executable, const std::string& directory) {
    return matches(pid, executable, directory, main_bundle::infoString("CFBundleVersion"));
}

bool GuardianReadiness::matches(int32_t pid, const std::string& executable, const std::string& directory,
                                const std::optional<std::string>& expectedBuild) {
    GuardianReadiness record;
    try {
        auto value = plist::Value::tryReadFile(directory + "/" + fileName);
        if (!value) return false;
        record = decode(*value);
    } catch (const Error&) {
        return false;  // a damaged record names no guardian
    }
    // The plain comparisons come first, before the running process and the file system are asked.
    if (record.process.processID != pid) return false;
    // Two unknown builds do not count as equal: an empty recorded build or an absent expected one
    // fails.
    if (record.build.empty() || !expectedBuild || *expectedBuild != record.build) return false;
    // A process number reused by another process fails here.
    if (!WriterAdmission::matchesRunningProcess(record.process)) return false;
    if (!WriterAdmission::isProcessCompliantWriter(pid, executable, directory)) return false;
    try {
        // The path alone proves little, since an update can put a new file there. The file now at
        // the path is compared with the one captured when the guardian made its record.
        return record.executableIdentity.matchesFilesystemObject(DataPathIdentity::capture(executable));
    } catch (const Error&) {
        return false;  // the executable is gone: no current guardian of it
    }
}

}  // namespace moorwick
