/*
 * Supplies the fixed list of folders below the home folder in which command-line and development
 * tools keep their data. knownDotFolders builds the list on its first call and hands out the same
 * one from then on. Ordinary entries go through row, which fills in the common values, while the
 * entries that differ are written out in full. The rows run from critical through recommended to
 * optional. Names and descriptions are source texts wrapped in textKey, and nothing here looks at
 * the disk.
 */
#include "data/discovery/ToolFolderTable.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick::tool_folder_table {
namespace {

// Takes the path before the name, the reverse of the struct's order, so that the table reads by
// folder. Both are plain C strings, so the compiler does not notice a swap: row(".npm", "npm 缓存",
// ...) must end up with ".npm" as relativePath.
KnownDotFolder row(const char* relativePath, const char* name, DataDirPriority priority, const char* description) {
    // The values are positional. An ordinary row ends in true, no text and false. The entries that
    // need something else bypass this helper: ".local/bin" ends in true, while ".local/lib" and
    // ".config" have false followed by a text on what moving the whole folder may break.
    return KnownDotFolder{name, relativePath, priority, description, true, std::nullopt, false};
}

}  // namespace

// The reference stays valid until the program's static objects are destroyed, so callers need no
// copy. The list is const and is the same for every home folder, because its paths are relative.
const std::vector<KnownDotFolder>& knownDotFolders() {
    using P = DataDirPriority;
    // A static local is initialized once, even when several threads make the first call together.
    // The lambda lets the vector be changed while it is built and const afterwards.
    static const std::vector<KnownDotFolder> table = [] {
        // Shared parents such as ".cache" and ".local/share" have no row; the folders of single
        // tools below them do. As the table stands, no row's folder lies inside another's, and a
        // new row should keep to that, or the same data would fall under two rows. Some paths only
        // share their first letters, like ".trae" and ".trae-cn", so matching them needs whole
        // path components. Place a new row within the group of its priority, since nothing sorts
        // the list later.
        std::vector<KnownDotFolder> t{
            row(".npm", textKey("npm 缓存"), P::recommended, textKey("Node.js 包管理器本地缓存")),
            row(".m2", textKey("Maven 仓库"), P::recommended, textKey("Maven 本地依赖仓库")),
            row(".gradle", textKey("Gradle 缓存"), P::recommended, textKey("Gradle 依赖与构建缓存")),
            row(".android", textKey("Android 开发数据"), P::recommended, textKey("Android SDK 配置、模拟器与调试数据")),
            row(".pub-cache", textKey("Flutter/Dart 缓存"), P::recommended, textKey("Dart 与 Flutter 包缓存")),
            row(".bun", textKey("Bun 运行时"), P::recommended, textKey("Bun 运行时与全局包")),
            row(".conda", textKey("Conda 环境"), P::recommended, textKey("Conda 环境与包缓存")),
            row(".ollama", textKey("Ollama 模型"), P::recommended, textKey("Ollama 下载的本地大模型")),
            row(".cache/torch", textKey("PyTorch 模型缓存"), P::recommended, textKey("PyTorch 预训练模型权重缓存")),
            row(".cache/whisper", textKey("Whisper 语音模型"), P::recommended, textKey("Whisper 语音识别模型")),
            row(".rustup", textKey("Rust 工具链"), P::recommended, textKey("rustup 安装的 Rust 工具链")),
            row(".cargo/registry", textKey("Rust Cargo 缓存"), P::recommended, textKey("Cargo 依赖包索引与源码缓存")),
            row("go/pkg/mod", textKey("Go 模块缓存"), P::recommended, textKey("Go 模块下载缓存")),
            row(".cache/uv", textKey("uv 包缓存"), P::recommended, textKey("uv Python 包缓存")),
            row(".cache/huggingface", textKey("Hugging Face 模型"), P::recommended, textKey("Hugging Face 模型与数据集缓存")),
            row(".cache/modelscope", textKey("ModelScope 模型"), P::recommended, textKey("ModelScope 模型缓存")),
            KnownDotFolder{textKey("用户命令行工具"), ".local/bin", P::recommended, textKey("pipx 等安装的用户级命令行工具"), true,
                           std::nullopt, true},
            row(".local/share/fnm", textKey("fnm Node 版本"), P::recommended, textKey("fnm 安装的 Node.js 版本")),
            row(".local/share/opencode/storage", textKey("OpenCode 会话数据"), P::recommended, textKey("OpenCode 会话与存储数据")),
            row(".local/share/opencode/snapshot", textKey("OpenCode 快照"), P::recommended, textKey("OpenCode 工作区快照")),
            row(".nexus", textKey("Nexus 数据"), P::optional, textKey("Nexus 仓库数据")),
            row(".composer", textKey("Composer 包"), P::optional, textKey("PHP Composer 包缓存")),
            row(".keras", textKey("Keras 数据"), P::optional, textKey("Keras 模型与数据集缓存")),
            row(".lingma", textKey("灵码（Lingma）数据"), P::optional, textKey("灵码插件数据与缓存")),
            row(".trae", textKey("Trae IDE 数据"), P::optional, textKey("Trae IDE 扩展与数据")),
            row(".trae-cn", textKey("Trae CN 数据"), P::optional, textKey("Trae CN 扩展与数据")),
            row(".trae-aicc", textKey("Trae AICC 数据"), P::optional, textKey("Trae AICC 数据")),
            row(".marscode", textKey("MarsCode 数据"), P::optional, textKey("MarsCode 扩展与数据")),
            row(".codebuddy", textKey("CodeBuddy 数据"), P::optional, textKey("CodeBuddy 扩展与数据")),
            row(".codebuddycn", textKey("CodeBuddy CN 数据"), P::optional, textKey("CodeBuddy CN 扩展与数据")),
            row(".qwen", textKey("Qwen 数据"), P::optional, textKey("Qwen 命令行工具数据")),
            row(".clawdbot", textKey("ClawBOT 数据"), P::optional, textKey("ClawBOT 数据")),
            row(".gemini/antigravity", textKey("Antigravity 数据"), P::optional, textKey("Antigravity 数据")),
            row(".gemini/antigravity-ide", textKey("Antigravity IDE 数据"), P::optional, textKey("Antigravity IDE 数据")),
            row(".workbuddy/binaries", textKey("WorkBuddy 运行时"), P::optional, textKey("WorkBuddy 运行时文件")),
            row(".workbuddy/plugins", textKey("WorkBuddy 插件"), P::optional, textKey("WorkBuddy 插件")),
            row(".cache/selenium", textKey("Selenium 浏览器"), P::optional, textKey("Selenium 下载的浏览器与驱动")),
            row(".chromium-browser-snapshots", textKey("Chromium 快照"), P::optional, textKey("下载的 Chromium 浏览器快照")),
            row(".wdm", textKey("WDM 浏览器驱动"), P::optional, textKey("WebDriver Manager 下载的浏览器驱动")),
            row(".vscode", textKey("VSCode 数据"), P::optional, textKey("VSCode 扩展与数据")),
            row(".cursor", textKey("Cursor 数据"), P::optional, textKey("Cursor 扩展与数据")),
            row(".sts4", textKey("STS4 数据"), P::optional, textKey("Spring Tool Suite 4 数据")),
            row(".docker", textKey("Docker CLI 配置"), P::optional, textKey("Docker 命令行配置与插件")),
            row(".openclaw", textKey("OpenClaw 数据"), P::optional, textKey("OpenClaw 数据")),
            row("nltk_data", textKey("Python NLTK 数据"), P::optional, textKey("NLTK 语料与模型数据")),
            row("Library/Caches/pip", textKey("pip 下载缓存"), P::optional, textKey("pip 下载的包缓存")),
            row("Library/Caches/Homebrew", textKey("Homebrew 下载缓存"), P::optional, textKey("Homebrew 下载的安装包缓存")),
            row("Library/Caches/Yarn", textKey("Yarn 缓存"), P::optional, textKey("Yarn 包缓存")),
            row(".cache/puppeteer", textKey("Puppeteer 浏览器"), P::optional, textKey("Puppeteer 下载的浏览器")),
            row(".lmstudio/models", textKey("LM Studio 模型"), P::optional, textKey("LM Studio 下载的本地模型")),
            row(".local/pipx", textKey("pipx 环境"), P::optional, textKey("pipx 安装的应用虚拟环境")),
            KnownDotFolder{textKey(".local（其余）"), ".local/lib", P::optional, textKey(".local 下的库与共享数据"), false,
                           std::string(textKey("该目录与工具运行环境耦合，整体迁移可能导致命令行工具失效")), false},
        };
        // The only critical row leads the table.
        t.insert(t.begin(), KnownDotFolder{textKey(".config（工具配置）"), ".config", P::critical,
                                           textKey("多个命令行工具的配置目录，包含硬编码路径"), false,
                                           std::string(textKey("该目录包含绝对路径配置，整体迁移可能导致工具配置失效")),
                                           false});
        return t;
    }();
    return table;
}

}  // namespace moorwick::tool_folder_table
