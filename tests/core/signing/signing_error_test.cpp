/*
 * Pins the messages and numeric codes of the signing errors built by SigningError's factory
 * functions. A table compares whole messages, with the payload at the end where there is one. The
 * space error is checked by the start of its text and its place, and its byte counts are read back
 * as numbers.
 */
#include "core/l10n/LanguageManager.hpp"
#include "core/signing/SigningError.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using SigningError = CodeSigningQueries::SigningError;

TEST(CodeSignerSigningError, DescriptionIsTheFixedTextThenThePayload) {
    struct Case {
        SigningError error;
        std::string description;
    };
    const std::vector<Case> cases = {
        {SigningError::codesignFailed("exit 1"), "签名失败：exit 1"},
        {SigningError::lockedApplication("/Applications/A.app"),
         "此路径的锁定来源无法确认，未解除其属性。请明确解锁后重试：/Applications/A.app"},
        {SigningError::applicationChanged(), "应用对象、版本或内容已经改变，原有确认不再适用。请重新检查当前应用。"},
        {SigningError::atomicReplacementUnavailable(),
         "此存储不支持安全交换应用。请将应用迁回本地后重试；原应用已保留。"},
        {SigningError::incompatibleWriter("another program writes here"), "another program writes here"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_EQ(static_cast<const Error&>(c.error).domain(), SigningError::domain);
    }
    // Inserting or reordering a case ahead of these two, without explicit numbers, would shift the
    // values and fail here.
    EXPECT_EQ(static_cast<int>(SigningError::Case::backupStorageUnavailable), 22) << "stored order";
    EXPECT_EQ(SigningError::snapshotInvalid().code(), 14);
}

TEST(CodeSignerSigningError, SpaceShortageNamesBothSizesAndThePlace) {
    auto e = SigningError::insufficientTemporarySpace("/Applications", 3000000000, 1000000);
    const std::string text = e.errorDescription();
    // rfind from position 0 can match only at the very start, so this is a prefix test; the
    // formatted sizes are not pinned.
    EXPECT_EQ(text.rfind("临时签名副本空间不足：需要 ", 0), 0u) << text;
    EXPECT_NE(text.find("位置：/Applications"), std::string::npos) << text;
    EXPECT_EQ(e.requiredBytes(), 3000000000);
    EXPECT_EQ(e.availableBytes(), 1000000);
}
