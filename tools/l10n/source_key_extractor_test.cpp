/*
 * Feeds small C++ snippets to the extractor and compares whole sets of keys, so a text wrongly
 * taken as a key fails a test just as a lost one does. The first test judges literals with no
 * helpers known. The second goes through keysOfSource, which gathers a snippet's helpers before it
 * judges the literals and the uses of named constants. The last writes files to a temporary folder
 * and leaves the gathering to keysInFolders. The snippets are only scanned as text, so they may
 * call functions declared nowhere.
 */
#include "tools/l10n/SourceKeyExtractor.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

using namespace moorwick;

TEST(SourceKeyExtractor, FindsTheChineseTextsHandedToTranslationOrErrors) {
    // The SRC delimiter is needed because the snippet holds a raw string of its own, whose closing
    // bracket and quote would end a plain raw literal here. The character literal holding a quote
    // and the separator in 1'000 come before further keys, so a scanner that mistook either for an
    // opening quote would misread the lines below.
    const char* source = R"SRC(
        // localized("注释里的文字");
        /* localized("块注释"); */
        auto a = localized("打开");
        auto b = localizedFormat("已移动 %@ 个" "项目", {n});
        log("========== 启动 ==========");
        Error failure("Moorwick.AppLogger", 7001, "无法压缩诊断包");
        auto c = DiagnosticCommandError(Kind::timedOut, 0, "诊断命令超时");
        auto d = tr(R"(原始"字符串)");
        char q = '"'; int n = 1'000;
        auto e = localized("转义\"引号\"\n");
        auto f = wrap(localized("嵌套（括号）"), other("不是键"));
        DiskUtility::Failure DiskUtility::Failure::timedOut(const std::string& command) const {
            return {Case::timedOut, "磁盘命令超时（%@）", {command}};
        }
        Settings Settings::defaults() { return {"默认设置不是键"}; }
        LeaseFailure make() { LeaseFailure f(Case::gone, "挂载点已被替换。"); return f; }
        auto g = localizedText("包装的翻译");
    )SRC";
    std::set<std::string> keys;
    for (const auto& l : SourceKeyExtractor::literals(source))
        if (SourceKeyExtractor::isTranslationKey(l)) keys.insert(l.text);
    // Texts are compared as the program would hold them: the two adjacent pieces joined into one
    // key, the escapes turned into real quotes and a line break. The braced return counts for
    // DiskUtility::Failure but not for Settings, which is no error type.
    EXPECT_EQ(keys, (std::set<std::string>{"打开", "已移动 %@ 个项目", "无法压缩诊断包", "诊断命令超时", "原始\"字符串",
                                           "转义\"引号\"\n", "嵌套（括号）",
                                           "磁盘命令超时（%@）", "挂载点已被替换。", "包装的翻译"}));
}

namespace {

// The second pass knows the helpers of the first, so a helper that wraps another is found too:
// label translates its parameter itself, and bold hands its own to label.
std::set<std::string> keysOfSource(const std::string& source) {
    const auto helpers = SourceKeyExtractor::translatingHelpers(
        source, SourceKeyExtractor::translatingHelpers(source));
    std::set<std::string> keys;
    for (const auto& l : SourceKeyExtractor::literals(source))
        if (SourceKeyExtractor::isTranslationKey(l, helpers)) keys.insert(l.text);
    // The literal in a constant's declaration has no translation call around it; the call is found
    // at the use, so uses are judged separately.
    for (const auto& use : SourceKeyExtractor::constantUses(source))
        if (SourceKeyExtractor::isTranslationKey(use, helpers)) keys.insert(use.text);
    return keys;
}

}  // namespace

// Texts that reach the interface by another way than a translation call
// holding the literal itself.
TEST(SourceKeyExtractor, FollowsHelpersConstantsAndMarkedTexts) {
    struct Case {
        const char* what;
        const char* source;
        std::set<std::string> keys;
    };
    // Argument positions count from 0: pill passes on its argument 1, so the title in pill(1,
    // "外置盘") is a key. In the last helper case the inner lambda's text hides outer's parameter of
    // the same name, so outer is no helper.
    const Case cases[] = {
        {"a helper that hands its parameter to a translation call",
         R"(std::string count(const char* key, size_t n) { return localizedFormat(key, {std::to_string(n)}); }
            void f() { add(count("%lld 个目录", 3)); })",
         {"%lld 个目录"}},
        {"a named lambda, the key not its first argument, through an if block",
         R"(auto pill = [&](int tone, const std::string& title) -> QString {
                if (tone > 0) { return localizedText(title); }
                return {};
            };
            pill(1, "外置盘"); pill(2, "内置盘"); other(1, "不是键");)",
         {"外置盘", "内置盘"}},
        {"a helper that wraps a helper of its own file",
         R"(QString label(const char* source) { return translated(source); }
            QString bold(const char* text) { return "<b>" + label(text) + "</b>"; }
            auto t = bold("粗体标题");)",
         {"粗体标题"}},
        {"no helper through a member call, an error parameter or a count",
         R"(void show(const char* key) { store.localized(key); }
            void keep(const Error& error) { note(localizedDescription(error)); }
            void many(int n) { localizedFormat(pattern, {n}); }
            show("成员调用"); keep("错误"); many("数量");)",
         {}},
        {"a named constant used where a key goes, and one used elsewhere",
         R"(constexpr const char* kBusy = "操作锁正被占用。";
            constexpr const char* kNote = "只写进日志";
            static const std::string kTitle = "标题";
            void f() { throw LockError(kBusy); log(kNote); setTitle(localized(kTitle)); item.kBusy = x; })",
         {"操作锁正被占用。", "标题"}},
        {"texts marked for later translation, Chinese punctuation alone",
         R"(const char* word(int a) { switch (a) { case 1: return textKey("可用"); } return textKey("未知"); }
            auto s = localized("、"); auto t = localizedFormat("%@：%@", {a, b}); auto u = localized("%@ / %@");)",
         {"可用", "未知", "、", "%@：%@"}},
        {"a text made a string on its way to a helper or a translation",
         R"(void show(int tone, const std::string& title) { pill(tone, localizedText(title)); }
            void f() { show(1, std::string("外置盘")); show(2, std::string{"内置盘"} + suffix);
                       auto t = localized(std::string("直接翻译")); keep(std::string("不是键")); })",
         {"外置盘", "内置盘", "直接翻译"}},
        {"a helper whose returned lambda makes an error of the captured text",
         R"(auto ends = [](std::optional<std::string> failure) {
                return [failure](Progress& progress) { if (failure) throw Error(domain, 28, *failure); };
            };
            submit(ends(std::string("外置盘空间不足")));
            void outer(const std::string& text) { each([](const std::string& text) { localized(text); }); }
            outer("内层参数遮住外层");)",
         {"外置盘空间不足"}},
        {"brackets and commas inside texts do not move the call",
         R"(void f() { report(localized("第一（个"), "不是键，(也不是"); })",
         {"第一（个"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keysOfSource(c.source), c.keys) << c.what;
}

// A helper a header declares serves every file; any other serves its own
// file only, and a helper is followed through another helper of its own file
// only: short names such as `count` name unrelated functions elsewhere.
TEST(SourceKeyExtractor, HelpersReachOtherFilesWithoutChainingAcrossThem) {
    // mkdtemp writes the unique name over the six X characters, so this must be a writable array.
    char folder[] = "/tmp/key-extractor-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string root = folder;
    // The temporary stream closes at the end of the statement, so each file is complete before the
    // folder is read.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(root + "/" + name) << text;
    };
    // This declaration alone makes reportStage known to driver.cpp; the body that shows argument 1
    // being translated is in steps.cpp.
    write("Steps.hpp", "struct Steps { static void reportStage(int stage, const std::string& detail); };\n");
    write("steps.cpp",
          "void Steps::reportStage(int stage, const std::string& detail) { begin(stage, localized(detail)); }\n"
          "std::string count(const char* key, int n) { return localizedFormat(key, {n}); }\n"
          "void logFailure(const char* message) { show(localized(message)); }\n");
    // run calls count, a helper only within steps.cpp, so run must not become a helper itself. Of
    // the two calls ending in Error, only the thrown one yields a key.
    write("driver.cpp",
          "void drive() { Steps::reportStage(1, \"正在复制\"); logFailure(\"只写进日志\"); logError(\"也只写日志\"); }\n"
          "void fail() { throw cocoaError(514, \"入口无效：%@\", path); }\n"
          "int run(const std::string& root) { return count(root); }\n"
          "void go() { run(\"不是键\"); }\n");
    EXPECT_EQ(SourceKeyExtractor::keysInFolders({root}), (std::set<std::string>{"正在复制", "入口无效：%@"}));
    std::filesystem::remove_all(root);
}
