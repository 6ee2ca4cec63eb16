/*
 * Builds the compiled-in release and finds the file of a page's picture or film for a given
 * interface language. The release is assembled anew on each call of current(), so its texts follow
 * the language in force at that moment. The search works in layers: the language becomes a list of
 * names from specific to plain, resourcePath tries each of them on disk, and image loads the first
 * hit. Only the two extension lists are kept between calls; files are looked up afresh each time.
 */
#include "ui/whats-new/WhatsNewCatalog.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/PathEntry.hpp"

namespace moorwick {

WhatsNewPage::Stage WhatsNewPage::Stage::bundledImage(std::string baseName, std::string subdirectory,
                                                      std::string symbol, DynamicColor color) {
    // The demo value is a mere filler, because demo is read only when kind is liveDemo. The values
    // follow the order of Stage's fields, so reordering those fields means changing this line too.
    return {Kind::bundledImage, DemoKind::appIconShowcase, std::move(baseName), std::move(subdirectory),
            std::move(symbol), color};
}

WhatsNewPage::Stage WhatsNewPage::Stage::bundledVideo(std::string baseName, std::string subdirectory,
                                                      std::string symbol, DynamicColor color) {
    return {Kind::bundledVideo, DemoKind::appIconShowcase, std::move(baseName), std::move(subdirectory),
            std::move(symbol), color};
}

// Compares only the fields that matter for the kind: two live demos with the same demo are equal
// whatever their names hold, and two pictures are equal whatever their demo holds. The defaulted
// comparison of WhatsNewPage relies on this.
bool WhatsNewPage::Stage::operator==(const Stage& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::liveDemo) return demo == other.demo;
    return baseName == other.baseName && subdirectory == other.subdirectory && fallbackSymbol == other.fallbackSymbol &&
           color.light == other.color.light && color.dark == other.color.dark;
}

namespace WhatsNewCatalog {

WhatsNewRelease current() {
    using Stage = WhatsNewPage::Stage;
    using Demo = WhatsNewPage::DemoKind;
    using Control = WhatsNewPage::Control;
    // title and detail are the Chinese source texts, which serve as the keys for the translation.
    auto page = [](const char* id, const char* title, const char* detail, Demo demo, Control control) {
        return WhatsNewPage{id, localized(title), localized(detail), Stage::liveDemo(demo), control};
    };
    WhatsNewRelease release;
    release.revision = 1;
    release.version = "2.6.0";
    // The order here is the order of the pages. WhatsNewScreens holds one moment per page by
    // position, so adding, removing or moving a page calls for the same change there.
    release.pages = {
        page("app-icon-switcher", "应用图标焕新，四款风格随时切换",
             "默认应用图标升级为原生液态玻璃风格，并支持在液态玻璃、湛蓝、素白、经典四款之间随时切换；之后也可在「设置」中更改。",
             Demo::appIconShowcase, Control::appIconPicker),
        page("directory-volume-mount", "自定义与工具目录支持卷挂载迁移与还原",
             "外置存储为 APFS 时，开发工具与普通数据目录默认直接提供「挂载迁移」，一键即可按物理盘创建 APFS 卷挂载；点右侧下拉箭头仍可改用「符号链接迁移」，需要时点「还原」即可卸载回迁。",
             Demo::volumeMountDropdown, Control::none),
        page("process-occupation-guard", "数据与目录迁移/还原前自动拦截进程占用",
             "仅用于应用数据、开发工具与自选目录的迁移与还原。开始前自动检测仍在读写目录的进程，可在弹窗中多选结束，降低中途失败与数据不一致风险。",
             Demo::processOccupationGuard, Control::none),
        page("migration-system-notifications", "迁移结果 macOS 系统通知",
             "迁移任务完成或遇到异常需要处理时，通过 macOS 系统通知横幅及时提醒，点击通知可直达对应任务详情。你可以在下方直接决定是否开启：",
             Demo::migrationNotification, Control::migrationNotificationToggle),
        page("diagnostic-package-redaction", "诊断包默认脱敏，日志隐私保护进阶",
             "导出的诊断包默认隐藏用户名、外置盘名、个人目录与文件名、社交账号、网络共享与主机名，只保留应用名与扩展名等排障线索；同一份包内使用一致代号，跨次导出无法关联。",
             Demo::diagnosticRedaction, Control::none),
        page("dev-tool-dirs-catalog", "工具目录扩充至 53 项，细分 ~/.local 可搬目录",
             "内置工具目录清单由 33 项扩充至 53 项，新增 Rust、Go、uv、Hugging Face、ModelScope、fnm 以及 Antigravity、WorkBuddy 等常见大体积目录；原整体受限的 ~/.local 也已拆分为可安全迁移的子目录，仅保留耦合的 ~/.local/lib 不可迁移。",
             Demo::toolDirsCatalog, Control::none),
    };
    return release;
}

}  // namespace WhatsNewCatalog

namespace WhatsNewImageLoader {

// The order is a ranking: where hero.png and hero.jpg lie in the same folder, the png is taken.
const std::vector<std::string>& supportedImageExtensions() {
    static const std::vector<std::string> list{"png", "webp", "jpg", "jpeg"};
    return list;
}

const std::vector<std::string>& supportedVideoExtensions() {
    static const std::vector<std::string> list{"mp4", "mov", "m4v"};
    return list;
}

// "zh-Hans" gives three names, "en" gives hero_en and hero, and an empty language or "system"
// gives hero alone. The plain name is in every result, so the list is never empty.
std::vector<std::string> candidateResourceNames(const std::string& baseName, const std::string& language) {
    // Spelled out because std::isspace depends on the C locale and is undefined for negative char
    // values, which UTF-8 bytes can be.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t begin = 0, end = language.size();
    while (begin < end && blank(language[begin])) ++begin;
    while (end > begin && blank(language[end - 1])) --end;
    const std::string code = language.substr(begin, end - begin);
    if (code.empty() || code == "system") return {baseName};
    std::vector<std::string> names{baseName + "_" + code};
    std::string first;
    // Collects the first non-empty part between separators: "pt_BR" gives "pt", and "-en" skips
    // its leading hyphen and gives "en".
    for (char c : code) {
        if (c == '-' || c == '_') {
            if (!first.empty()) break;
            continue;
        }
        first += c;
    }
    // For "en" the first part equals the whole code, and adding it would search the same name
    // twice.
    if (!first.empty() && first != code) names.push_back(baseName + "_" + first);
    names.push_back(baseName);
    return names;
}

std::optional<std::string> resourcePath(const std::string& baseName, const std::string& subdirectory,
                                        const std::string& language, const std::string& resourcesPath,
                                        const std::vector<std::string>& extensions) {
    // The name outranks both extension and folder: hero_zh.jpg at the top level wins over hero.png
    // in the subfolder.
    for (const auto& name : candidateResourceNames(baseName, language))
        for (const auto& extension : extensions) {
            const std::string file = name + "." + extension;
            if (!subdirectory.empty() && path_entry::isFile(resourcesPath + "/" + subdirectory + "/" + file))
                return resourcesPath + "/" + subdirectory + "/" + file;
            if (path_entry::isFile(resourcesPath + "/" + file)) return resourcesPath + "/" + file;
        }
    return std::nullopt;
}

std::optional<QImage> image(const std::string& baseName, const std::string& subdirectory, const std::string& language,
                            const std::string& resourcesPath) {
    const auto path = resourcePath(baseName, subdirectory, language, resourcesPath, supportedImageExtensions());
    if (!path) return std::nullopt;
    QImage loaded(QString::fromStdString(*path));
    // QImage reports an unreadable or undecodable file only by being null, so this check keeps an
    // empty picture from reaching the caller.
    if (loaded.isNull()) return std::nullopt;
    return loaded;
}

}  // namespace WhatsNewImageLoader
}  // namespace moorwick
