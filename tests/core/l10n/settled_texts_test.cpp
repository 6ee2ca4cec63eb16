#include "core/l10n/StringsTable.hpp"
#include "tests/core/l10n/SettledTexts.hpp"

#include <gtest/gtest.h>

using namespace moorwick;

// A settled text is used as it stands: a source text that reads as one of
// them but for its quote marks or punctuation has drifted from it ("点击「挂载」"
// where the text is "点击“挂载”", "当前大小：%@" where it is "当前大小: %@"),
// and a translation keyed by it no longer matches any text the program asks for.
TEST(SettledTexts, TheLooseFormFindsADriftOfQuotesOrPunctuation) {
    const std::set<std::string> settled{"自动挂载已暂停。点击“挂载”可恢复。", "当前大小: %@", "设置日志位置...",
                                        "以下应用：\n\n%@"};
    struct Case {
        std::string text;
        bool drifted;
    } cases[] = {
        {"自动挂载已暂停。点击“挂载”可恢复。", false},
        {"自动挂载已暂停。点击「挂载」可恢复。", true},
        {"自动挂载已暂停。点击\"挂载\"可恢复。", true},
        {"当前大小：%@", true},
        {"当前大小:%@", true},
        {"设置日志位置…", true},
        {"以下应用:\n%@", true},
        {"自动挂载已暂停。点击“卸载”可恢复。", false},  // another text, not a drift
        {"当前大小", false},
    };
    for (const auto& c : cases) {
        const auto found = test::driftedTexts(settled, {c.text});
        EXPECT_EQ(!found.empty(), c.drifted) << c.text;
    }
}

TEST(SettledTexts, TheSourceTableUsesEachSettledTextAsItStands) {
    const auto settled = test::settledTexts();
    ASSERT_GT(settled.size(), 1000u) << "the list of settled texts";
    const auto zh = StringsTable::readFile(MOORWICK_TEST_SOURCE_DIR "/resources/zh-Hans.lproj/Localizable.strings");
    ASSERT_TRUE(zh);
    // The keys, and the Chinese texts shown for them.
    std::set<std::string> texts;
    for (const auto& [key, text] : *zh) texts.insert({key, text});
    for (const auto& [text, listed] : test::driftedTexts(settled, texts))
        ADD_FAILURE() << "the source text\n  " << text << "\nstands for the settled text\n  " << listed;
    // The texts the change to 「」 touched stand as settled again.
    for (const char* text : {"自动挂载已暂停。点击“挂载”可恢复。", "当前大小: %@", "请先将 Moorwick 放入“应用程序”文件夹"}) {
        EXPECT_TRUE(settled.count(text)) << text;
        EXPECT_TRUE(zh->count(text)) << text;
    }
}
