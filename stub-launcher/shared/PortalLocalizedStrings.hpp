#pragma once
#include "platform/portable/TextKey.hpp"
// Every text the stub launcher shows, built into the program in 22 languages:
// the launcher reads no localized resource, since it must speak even when the
// volume or bundle it would read them from is gone. The Chinese source texts
// are the keys.
#include <map>
#include <string>
#include <vector>

namespace moorwick {

class PortalLocalizedStrings {
public:
    static constexpr const char* storageMissing = textKey("外部存储未连接，请连接后重试。");
    // The same, naming the application (first) and the drive it is on.
    static constexpr const char* storageMissingNamed =
        textKey("「%@」在外部存储「%@」上，它现在没有连接。请连接后重试。");
    static constexpr const char* okButton = textKey("好");
    static constexpr const char* launchBusy = textKey("正在迁移或迁回应用数据，请等待完成后再打开。");
    static constexpr const char* launchUnavailable = textKey("无法确认应用数据迁移状态，请打开 Moorwick 检查后重试。");
    static constexpr const char* cannotOpen = textKey("无法打开应用");
    static constexpr const char* launchIncomplete = textKey("系统未能完成启动，请重试。");

    // The language codes of every key, in table order.
    static const std::vector<std::string>& languageCodes();

    // The key's text in the first of `languages` the table can serve (a
    // language falls back to its shorter forms, "fr-CA" to "fr"; the first
    // Chinese identifier decides between the simplified and the traditional
    // script), else English, else the key itself.
    static std::string text(const std::string& key, const std::vector<std::string>& languages);
    // The same in the user's preferred languages.
    static std::string text(const std::string& key);

    // The user's preferred languages (from the environment's locale settings).
    static std::vector<std::string> preferredLanguages();

private:
    static const std::map<std::string, std::map<std::string, std::string>>& translations();
};

}  // namespace moorwick
