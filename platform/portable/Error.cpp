#include "platform/portable/Error.hpp"

#include "platform/portable/TextKey.hpp"
#include "platform/portable/TextTemplate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace moorwick {

Error::Error(std::string domain, int code, std::string sourceText,
             std::vector<std::string> arguments, UserInfo userInfo)
    : domain_(std::move(domain)),
      code_(code),
      sourceText_(std::move(sourceText)),
      arguments_(std::move(arguments)),
      userInfo_(std::move(userInfo)) {
    refreshWhat();
}

Error& Error::withUserInfo(const std::string& key, std::string value) {
    userInfo_[key] = std::move(value);
    return *this;
}

Error& Error::withDiagnosticField(const std::string& key, std::string value) {
    diagnosticFields_[key] = std::move(value);
    return *this;
}

Error& Error::withUnderlying(const Error& underlying) {
    underlying_ = std::make_shared<const Error>(underlying);
    return *this;
}

Error& Error::withLocalizableArgument(size_t index) {
    if (!isLocalizableArgument(index)) localizableArguments_.push_back(index);
    return *this;
}

bool Error::isLocalizableArgument(size_t index) const {
    return std::find(localizableArguments_.begin(), localizableArguments_.end(), index) != localizableArguments_.end();
}

std::string Error::description() const {
    if (arguments_.empty()) return sourceText_;
    return fillTemplate(sourceText_, arguments_).value_or(sourceText_);
}

void Error::refreshWhat() { what_ = description(); }

Error posixError(int err, const std::string& path) {
    Error e(error_domain::posix, err, std::strerror(err));
    if (!path.empty()) e.withPath(path);
    return e;
}

Error lastPosixError(const std::string& path) { return posixError(errno, path); }

Error cocoaFileError(int code) {
    const char* text = textKey("无法完成操作。");
    switch (code) {
        case cocoa_code::fileNoSuchFile: text = textKey("文件不存在。"); break;
        case cocoa_code::fileReadUnknown: text = textKey("无法打开文件。"); break;
        case cocoa_code::fileReadCorruptFile: text = textKey("无法打开文件，因为它的格式不正确。"); break;
        case cocoa_code::fileReadNoSuchFile: text = textKey("无法打开文件，因为文件不存在。"); break;
        case cocoa_code::fileWriteFileExists: text = textKey("无法存储文件，因为已有同名文件。"); break;
        case cocoa_code::executableNotLoadable: text = textKey("无法打开文件，因为它不是有效的可执行文件。"); break;
        default: break;
    }
    return Error(error_domain::cocoa, code, text);
}

}  // namespace moorwick
