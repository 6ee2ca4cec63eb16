#pragma once
// The program's error values. Like the platform errors the program was designed
// around, an error has a domain, a code, a source text (the Chinese template,
// translated only at the boundary where a person reads it) and string-keyed
// user info such as the path it concerns.
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace moorwick {

namespace error_domain {
inline constexpr const char* posix = "NSPOSIXErrorDomain";
inline constexpr const char* cocoa = "NSCocoaErrorDomain";
}  // namespace error_domain

// File-manager error codes the program distinguishes (same meaning and value
// as on the platform, since stored diagnostics carry them).
namespace cocoa_code {
inline constexpr int fileNoSuchFile = 4;
inline constexpr int fileLocking = 255;
inline constexpr int fileReadUnknown = 256;
inline constexpr int fileReadNoPermission = 257;
inline constexpr int fileReadNoSuchFile = 260;
inline constexpr int fileReadCorruptFile = 259;
inline constexpr int fileWriteUnknown = 512;
inline constexpr int fileWriteNoPermission = 513;
inline constexpr int fileWriteFileExists = 516;
inline constexpr int fileWriteOutOfSpace = 640;
inline constexpr int userCancelled = 3072;
inline constexpr int featureUnsupported = 3328;
inline constexpr int executableNotLoadable = 3584;
}  // namespace cocoa_code

namespace user_info_key {
inline constexpr const char* filePath = "NSFilePath";
inline constexpr const char* diagnosticFields = "MoorwickOperationDiagnosticFields";
}  // namespace user_info_key

class Error : public std::exception {
public:
    using UserInfo = std::map<std::string, std::string>;

    Error(std::string domain, int code, std::string sourceText,
          std::vector<std::string> arguments = {}, UserInfo userInfo = {});

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    // The untranslated template (also the translation key) and its arguments.
    const std::string& sourceText() const { return sourceText_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    const UserInfo& userInfo() const { return userInfo_; }
    // Extra log fields a failure carries (key "MoorwickOperationDiagnosticFields").
    const std::map<std::string, std::string>& diagnosticFields() const { return diagnosticFields_; }

    Error& withUserInfo(const std::string& key, std::string value);
    Error& withPath(const std::string& path) { return withUserInfo(user_info_key::filePath, path); }
    Error& withDiagnosticField(const std::string& key, std::string value);
    Error& withUnderlying(const Error& underlying);
    // Marks an argument that is itself a source text (the name of a step),
    // translated together with the template where the error is shown.
    Error& withLocalizableArgument(size_t index);
    bool isLocalizableArgument(size_t index) const;
    const Error* underlying() const { return underlying_.get(); }

    // The source text with its arguments filled in, untranslated.
    std::string description() const;
    // The complete text for the person reading it, when the error composes
    // one itself (wrapped errors, details, sizes); empty means the
    // translation of the source text. Errors that compose replace it.
    virtual std::string errorDescription() const { return {}; }
    const char* what() const noexcept override { return what_.c_str(); }

    bool isPosix(int errnoValue) const { return domain_ == error_domain::posix && code_ == errnoValue; }
    bool isCocoa(int cocoaCode) const { return domain_ == error_domain::cocoa && code_ == cocoaCode; }

private:
    void refreshWhat();

    std::string domain_;
    int code_;
    std::string sourceText_;
    std::vector<std::string> arguments_;
    std::vector<size_t> localizableArguments_;
    UserInfo userInfo_;
    std::map<std::string, std::string> diagnosticFields_;
    std::shared_ptr<const Error> underlying_;
    std::string what_;
};

// A POSIX error for errno value `err`, with the system's text as source and
// the path (when given) in the user info.
Error posixError(int err, const std::string& path = {});
// The same for the current errno.
Error lastPosixError(const std::string& path = {});
// The platform's plain file error for one of the codes above, with its
// standard text and no user info, as a file manager raises it.
Error cocoaFileError(int code);

}  // namespace moorwick
