#include "tools/l10n/SourceKeyExtractor.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

TEST(SourceKeyExtractor, FindsTheChineseTextsHandedToTranslationOrErrors) {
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
    EXPECT_EQ(keys, (std::set<std::string>{"打开", "已移动 %@ 个项目", "无法压缩诊断包", "诊断命令超时", "原始\"字符串",
                                           "转义\"引号\"\n", "嵌套（括号）",
                                           "磁盘命令超时（%@）", "挂载点已被替换。", "包装的翻译"}));
}
