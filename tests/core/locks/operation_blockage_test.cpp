/*
 * Builds refusals from a reason and optional fields, then checks what they report: the text for
 * the user, the numeric and diagnostic codes, and the diagnostic fields. The second test starts
 * from a pending signature record instead, whose identifier, path and phase must reach the report.
 */
#include "core/locks/OperationBlockage.hpp"

#include <gtest/gtest.h>

using namespace moorwick;
using Reason = OperationBlockage::Reason;

namespace {
// The reason given here replaces any in the fields, which are a copy, so a caller can reuse its
// own.
OperationBlockage make(Reason reason, OperationBlockage::Fields f = {}) {
    f.reason = reason;
    return OperationBlockage(std::move(f));
}
}  // namespace

TEST(OperationBlockage, MessagesAndCodes) {
    EXPECT_EQ(make(Reason::writerAdmission).errorDescription(), "其他程序正在处理磁盘，请稍后重试。");
    OperationBlockage::Fields f;
    f.admissionReason = "exact reason";
    f.applicationPath = "/Applications/Foo.app";
    // With both fields set, the path's last component heads the text and the admission reason
    // replaces the general sentence.
    EXPECT_EQ(make(Reason::writerAdmission, f).errorDescription(), "Foo.app\nexact reason");
    auto unreadable = make(Reason::signatureRecordUnreadable).errorDescription();
    // The full-width colon takes three bytes in UTF-8, hence the last three.
    EXPECT_EQ(unreadable.substr(unreadable.size() - 3), "：");
    for (Reason r : {Reason::backupRelocation, Reason::backupDependency, Reason::applicationTransfer})
        EXPECT_EQ(make(r).errorDescription(), make(Reason::backupRelocation).errorDescription());
    EXPECT_EQ(make(Reason::backupDependency).diagnosticCode(), "SIGNATURE-BACKUP-IN-USE");
    EXPECT_EQ(make(Reason::applicationTransfer).code(), 8);
    // Raw values end at 10: 0 and 11 give no reason.
    EXPECT_FALSE(OperationBlockage::reasonFromRawValue(0));
    EXPECT_FALSE(OperationBlockage::reasonFromRawValue(11));
    EXPECT_EQ(OperationBlockage::reasonFromRawValue(10), Reason::originalRetention);
}

TEST(OperationBlockage, PendingSignatureNamesBlockingRecord) {
    SignatureOperationSummary record{"0f8fad5b-d9cb-469f-a165-70867728950e", "/Applications/Bar.app",
                                    SignatureOperationSummary::Phase::switching};
    auto b = OperationBlockage::pendingSignature(record, Reason::signaturePreparation);
    EXPECT_NE(b.errorDescription().find("\n\n相关记录：0F8FAD5B-D9CB-469F-A165-70867728950E"), std::string::npos);
    auto fields = b.diagnosticFields();
    EXPECT_EQ(fields["blocking_phase"], "switching");
    EXPECT_EQ(fields["application_path"], "/Applications/Bar.app");
    EXPECT_EQ(fields.count("lock_path"), 0u);
    EXPECT_EQ(b.userInfo().count(user_info_key::filePath), 0u);
    // Equal input still yields a new identifier for each blockage.
    EXPECT_NE(b.failureID(), OperationBlockage::pendingSignature(record, Reason::signaturePreparation).failureID());
}
