#include "core/l10n/SystemErrorText.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/TextKey.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace moorwick::system_error_text {

namespace {

// The template that names the item a tree copy failed on, its first
// argument the system's words.
constexpr const char* namedSystemText = "%@\n路径：%@";
constexpr const char* setAsidePrefix = ".moorwick-migration-backup-";

bool isSystemWording(const Error& error) {
    if (error.domain() != error_domain::posix || error.code() <= 0) return false;
    const std::string system = std::strerror(error.code());
    // A text of the program's own that quotes the system (a step's name, then
    // its words) keeps its own words.
    if (error.sourceText() == system) return true;
    return error.sourceText() == namedSystemText && !error.arguments().empty() && error.arguments()[0] == system;
}

// The item the failure concerns: the path it carries, else the one its
// named template gives, else the first argument that is a path.
std::string itemOf(const Error& error) {
    if (auto found = error.userInfo().find(user_info_key::filePath); found != error.userInfo().end())
        return found->second;
    if (error.sourceText() == namedSystemText && error.arguments().size() == 2) return error.arguments()[1];
    for (const auto& argument : error.arguments())
        if (!argument.empty() && argument.front() == '/') return argument;
    return {};
}

bool isOperationSuffix(const std::string& text) {
    // An operation's identifier: 36 characters of hexadecimal digits and dashes.
    if (text.size() != 36) return false;
    for (char c : text)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string personComponent(const std::string& component) {
    if (component.rfind(setAsidePrefix, 0) != 0) return component;
    const std::string rest = component.substr(std::strlen(setAsidePrefix));
    if (rest.size() <= 37 || rest[rest.size() - 37] != '-' || !isOperationSuffix(rest.substr(rest.size() - 36)))
        return component;
    return rest.substr(0, rest.size() - 37);
}

}  // namespace

std::string personPath(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        out += personComponent(path.substr(start, end - start));
        if (end == path.size()) break;
        out += '/';
        start = end + 1;
    }
    return out;
}

std::optional<std::string> plainText(const Error& error) {
    if (!isSystemWording(error)) return std::nullopt;
    const std::string item = personPath(itemOf(error));
    switch (error.code()) {
        case EACCES:
            // The item's own permission bits refuse it (a file of mode 000,
            // say); the system's privacy protection answers EPERM instead.
            if (item.empty())
                return localized("Moorwick 无法读取或更改所需的文件：它的权限不允许。请在「显示简介」中检查它的权限，然后重试。");
            return localizedFormat(
                "Moorwick 无法读取或更改「%@」：它的权限不允许。请在「显示简介」的「共享与权限」中给自己读写权限，然后重试。",
                {item});
        case EPERM:
            if (item.empty())
                return localized("没有权限读取或更改所需的文件。请在「系统设置」中确认 Moorwick 有「完全磁盘访问权限」，然后重试。");
            return localizedFormat(
                "没有权限读取或更改「%@」。请在「系统设置」中确认 Moorwick 有「完全磁盘访问权限」，并关闭正在使用它的应用，然后重试。",
                {item});
        case ENOSPC:
        case EDQUOT:
            if (item.empty()) return localized("磁盘空间不足。请腾出空间后重试。");
            return localizedFormat("「%@」所在的磁盘空间不足。请腾出空间后重试。", {item});
        case EROFS:
            if (item.empty()) return localized("磁盘只能读取，无法写入。请选择可以写入的磁盘。");
            return localizedFormat("「%@」所在的磁盘只能读取，无法写入。请选择可以写入的磁盘。", {item});
        case EBUSY:
        case ETXTBSY:
            if (item.empty()) return localized("所需的文件正被其他程序使用。请关闭使用它的应用后重试。");
            return localizedFormat("「%@」正被其他程序使用。请关闭使用它的应用后重试。", {item});
        case ENOENT:
            if (item.empty()) break;
            return localizedFormat("找不到「%@」，它可能已被移动或删除。请刷新后重试。", {item});
        case EIO:
        case ENXIO:
        case ENODEV:
            if (item.empty()) return localized("读写磁盘时出错。请确认磁盘仍然连接，然后重试。");
            return localizedFormat("读写「%@」时出错。请确认它所在的磁盘仍然连接，然后重试。", {item});
        default: break;
    }
    if (item.empty()) return localized("系统未能完成这一步。请重试；如果仍然失败，请导出诊断信息并反馈。");
    return localizedFormat("系统未能完成对「%@」的操作。请重试；如果仍然失败，请导出诊断信息并反馈。", {item});
}

}  // namespace moorwick::system_error_text
