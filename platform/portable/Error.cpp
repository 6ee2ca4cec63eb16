#include "platform/portable/Error.hpp"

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

}  // namespace moorwick
