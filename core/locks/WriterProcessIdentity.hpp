#pragma once
// Which process of the program is writing: number, effective user, start time
// and executable. The start time keeps an identity unique when process numbers
// are reused.
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace moorwick {

struct WriterProcessIdentity {
    int32_t processID = 0;
    uint32_t userID = 0;
    uint64_t startSeconds = 0;
    uint64_t startMicroseconds = 0;
    std::string executablePath;

    bool operator==(const WriterProcessIdentity&) const = default;

    // Keyed form with the field names as keys; all five are required when decoding.
    plist::Value encoded() const;
    // Throws moorwick::Error (cocoa fileReadCorruptFile) when a key is missing or of the wrong kind.
    static WriterProcessIdentity decode(const plist::Value& value);
};

// Why writing shared records is refused.
class WriterAdmissionError : public Error {
public:
    enum class Case { incompatibleWriter = 1, inspectionFailed = 2, defaultDataInTests = 3 };
    static constexpr const char* domain = "Moorwick.WriterAdmissionError";

    static WriterAdmissionError incompatibleWriter(const WriterProcessIdentity& process, const std::string& reason);
    static WriterAdmissionError inspectionFailed(std::optional<int32_t> processID, const std::string& reason);
    static WriterAdmissionError defaultDataInTests();

    Case errorCase() const { return case_; }
    // The untranslated reason text, when the case has one.
    const std::string& reason() const { return reason_; }
    const std::optional<WriterProcessIdentity>& process() const { return process_; }
    const std::optional<int32_t>& processID() const { return processID_; }
    // The message in the interface language.
    std::string errorDescription() const override;

private:
    WriterAdmissionError(Case c, std::string text, std::vector<std::string> arguments);
    Case case_;
    std::string reason_;
    std::optional<WriterProcessIdentity> process_;
    std::optional<int32_t> processID_;
};

}  // namespace moorwick
