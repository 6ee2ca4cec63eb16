#include "data/discovery/ToolFolderTable.hpp"

namespace moorwick::tool_folder_table {
namespace {

KnownDotFolder row(const char* relativePath, const char* name, DataDirPriority priority, const char* description) {
    return KnownDotFolder{name, relativePath, priority, description, true, std::nullopt, false};
}

}  // namespace

const std::vector<KnownDotFolder>& knownDotFolders() {
    using P = DataDirPriority;
    static const std::vector<KnownDotFolder> table = [] {
        std::vector<KnownDotFolder> t{
            row(".npm", "npm 缓存", P::recommended, "Node.js 包管理器本地缓存"),
            row(".m2", "Maven 仓库", P::recommended, "Maven 本地依赖仓库"),
            row(".gradle", "Gradle 缓存", P::recommended, "Gradle 依赖与构建缓存"),
            row(".android", "Android 开发数据", P::recommended, "Android SDK 配置、模拟器与调试数据"),
            row(".pub-cache", "Flutter/Dart 缓存", P::recommended, "Dart 与 Flutter 包缓存"),
            row(".bun", "Bun 运行时", P::recommended, "Bun 运行时与全局包"),
            row(".conda", "Conda 环境", P::recommended, "Conda 环境与包缓存"),
            row(".ollama", "Ollama 模型", P::recommended, "Ollama 下载的本地大模型"),
            row(".cache/torch", "PyTorch 模型缓存", P::recommended, "PyTorch 预训练模型权重缓存"),
            row(".cache/whisper", "Whisper 语音模型", P::recommended, "Whisper 语音识别模型"),
            row(".rustup", "Rust 工具链", P::recommended, "rustup 安装的 Rust 工具链"),
            row(".cargo/registry", "Rust Cargo 缓存", P::recommended, "Cargo 依赖包索引与源码缓存"),
            row("go/pkg/mod", "Go 模块缓存", P::recommended, "Go 模块下载缓存"),
            row(".cache/uv", "uv 包缓存", P::recommended, "uv Python 包缓存"),
            row(".cache/huggingface", "Hugging Face 模型", P::recommended, "Hugging Face 模型与数据集缓存"),
            row(".cache/modelscope", "ModelScope 模型", P::recommended, "ModelScope 模型缓存"),
            KnownDotFolder{"用户命令行工具", ".local/bin", P::recommended, "pipx 等安装的用户级命令行工具", true,
                           std::nullopt, true},
            row(".local/share/fnm", "fnm Node 版本", P::recommended, "fnm 安装的 Node.js 版本"),
            row(".local/share/opencode/storage", "OpenCode 会话数据", P::recommended, "OpenCode 会话与存储数据"),
            row(".local/share/opencode/snapshot", "OpenCode 快照", P::recommended, "OpenCode 工作区快照"),
            row(".nexus", "Nexus 数据", P::optional, "Nexus 仓库数据"),
            row(".composer", "Composer 包", P::optional, "PHP Composer 包缓存"),
            row(".keras", "Keras 数据", P::optional, "Keras 模型与数据集缓存"),
            row(".lingma", "灵码（Lingma）数据", P::optional, "灵码插件数据与缓存"),
            row(".trae", "Trae IDE 数据", P::optional, "Trae IDE 扩展与数据"),
            row(".trae-cn", "Trae CN 数据", P::optional, "Trae CN 扩展与数据"),
            row(".trae-aicc", "Trae AICC 数据", P::optional, "Trae AICC 数据"),
            row(".marscode", "MarsCode 数据", P::optional, "MarsCode 扩展与数据"),
            row(".codebuddy", "CodeBuddy 数据", P::optional, "CodeBuddy 扩展与数据"),
            row(".codebuddycn", "CodeBuddy CN 数据", P::optional, "CodeBuddy CN 扩展与数据"),
            row(".qwen", "Qwen 数据", P::optional, "Qwen 命令行工具数据"),
            row(".clawdbot", "ClawBOT 数据", P::optional, "ClawBOT 数据"),
            row(".gemini/antigravity", "Antigravity 数据", P::optional, "Antigravity 数据"),
            row(".gemini/antigravity-ide", "Antigravity IDE 数据", P::optional, "Antigravity IDE 数据"),
            row(".workbuddy/binaries", "WorkBuddy 运行时", P::optional, "WorkBuddy 运行时文件"),
            row(".workbuddy/plugins", "WorkBuddy 插件", P::optional, "WorkBuddy 插件"),
            row(".cache/selenium", "Selenium 浏览器", P::optional, "Selenium 下载的浏览器与驱动"),
            row(".chromium-browser-snapshots", "Chromium 快照", P::optional, "下载的 Chromium 浏览器快照"),
            row(".wdm", "WDM 浏览器驱动", P::optional, "WebDriver Manager 下载的浏览器驱动"),
            row(".vscode", "VSCode 数据", P::optional, "VSCode 扩展与数据"),
            row(".cursor", "Cursor 数据", P::optional, "Cursor 扩展与数据"),
            row(".sts4", "STS4 数据", P::optional, "Spring Tool Suite 4 数据"),
            row(".docker", "Docker CLI 配置", P::optional, "Docker 命令行配置与插件"),
            row(".openclaw", "OpenClaw 数据", P::optional, "OpenClaw 数据"),
            row("nltk_data", "Python NLTK 数据", P::optional, "NLTK 语料与模型数据"),
            row("Library/Caches/pip", "pip 下载缓存", P::optional, "pip 下载的包缓存"),
            row("Library/Caches/Homebrew", "Homebrew 下载缓存", P::optional, "Homebrew 下载的安装包缓存"),
            row("Library/Caches/Yarn", "Yarn 缓存", P::optional, "Yarn 包缓存"),
            row(".cache/puppeteer", "Puppeteer 浏览器", P::optional, "Puppeteer 下载的浏览器"),
            row(".lmstudio/models", "LM Studio 模型", P::optional, "LM Studio 下载的本地模型"),
            row(".local/pipx", "pipx 环境", P::optional, "pipx 安装的应用虚拟环境"),
            KnownDotFolder{".local（其余）", ".local/lib", P::optional, ".local 下的库与共享数据", false,
                           std::string("该目录与工具运行环境耦合，整体迁移可能导致命令行工具失效"), false},
        };
        // The only critical row leads the table.
        t.insert(t.begin(), KnownDotFolder{".config（工具配置）", ".config", P::critical,
                                           "多个命令行工具的配置目录，包含硬编码路径", false,
                                           std::string("该目录包含绝对路径配置，整体迁移可能导致工具配置失效"),
                                           false});
        return t;
    }();
    return table;
}

}  // namespace moorwick::tool_folder_table
