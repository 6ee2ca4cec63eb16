/*
 * Maps each stage and each kind of check to its interface texts, and each check also to its share
 * of the progress scale. Two internal switches hold the tables; the public functions pick one
 * field from them and pass texts through localized() on each call, so a result reflects the
 * language at the time of the call. Nothing is cached and no state is shared.
 */
#include "core/jobs/DataTransferStage.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/portable/TextKey.hpp"

namespace moorwick {
namespace {

// Both members are untranslated keys pointing at string literals, so copying the struct is cheap
// and the pointers stay valid.
struct StageTexts {
    const char* title;
    const char* explanation;
};

StageTexts textsOf(DataTransferStage stage) {
    // There is no default case, so compilers that check enum switches can report a stage added
    // without texts.
    switch (stage) {
        case DataTransferStage::waiting: return {textKey("正在等待其他操作结束"), textKey("其他磁盘操作结束后会自动继续。")};
        case DataTransferStage::preparing: return {textKey("正在准备数据操作"), textKey("正在检查目录、访问权限和目标存储。")};
        case DataTransferStage::scanning:
            return {textKey("正在扫描源文件"), textKey("正在读取文件内容和属性，建立校验清单；文件较多时需要一些时间。")};
        case DataTransferStage::copying:
            return {textKey("正在复制文件"), textKey("正在把源目录的文件复制到新位置；完成后会检查复制结果，再切换数据入口。")};
        case DataTransferStage::synchronizing: return {textKey("正在写入磁盘"), textKey("正在将文件内容和属性写入存储设备，等待系统确认。")};
        case DataTransferStage::verifying:
            return {textKey("正在校验文件"), textKey("正在核对文件内容和属性，确保数据完整；大目录可能需要较长时间。")};
        case DataTransferStage::switching: return {textKey("正在切换本地入口..."), textKey("正在连接新的数据位置并保存迁移记录。")};
        case DataTransferStage::cleaning: return {textKey("正在清理旧副本..."), textKey("正在核验并移除旧副本，文件较多时清理可能较慢。")};
        case DataTransferStage::recovering: return {textKey("正在自动恢复数据入口..."), textKey("正在检查实际数据位置并恢复可用入口。")};
    }
    return {"", ""};
}

struct VerificationInfo {
    const char* title;
    const char* explanation;
    double start;
    double weight;
};

VerificationInfo infoOf(DataTransferVerification kind) {
    switch (kind) {
        case DataTransferVerification::copyResult:
            return {textKey("正在检查复制结果"), textKey("正在读取新位置的文件，与源文件清单核对，检查是否完整复制。"), 0.6, 0.12};
        case DataTransferVerification::sourceUnchanged:
            return {textKey("正在确认源目录未变化"), textKey("正在检查复制期间源文件是否发生变化，确认可以安全切换到新位置。"), 0.72, 0.08};
        case DataTransferVerification::dataBeforeSwitch:
            return {textKey("正在复核即将使用的数据"), textKey("复制结果已检查；切换入口前，再确认即将使用的文件完整且未被改动。"), 0.8, 0.06};
        case DataTransferVerification::activeDataBeforeCleanup:
            return {textKey("正在检查当前使用的数据"), textKey("清理旧副本前，先核对当前使用的数据，确认新位置的文件仍然完整。"), 0.9, 0.04};
        case DataTransferVerification::retainedCopy:
            return {textKey("正在检查待清理的副本"), textKey("正在核对副本中的剩余文件，只有符合清理条件的文件才会删除；发现差异会保留。"), 0.94, 0.05};
        // The two application checks take the same range as dataBeforeSwitch, 0.80 to 0.86.
        case DataTransferVerification::relocatedApplication:
            return {textKey("正在复核新位置的应用"),
                    textKey("切换应用位置前，再次核对新位置的应用文件和属性，随后检查原有签名是否仍然有效。"), 0.8, 0.06};
        case DataTransferVerification::existingDestinationApplication:
            return {textKey("正在检查已有目标应用"), textKey("正在核对即将替换的目标应用，确认它与记录一致，避免覆盖操作期间出现的新内容。"),
                    0.8, 0.06};
    }
    // Reached just for a value outside the enumerators; it has no texts but keeps the range of
    // copyResult, so progress arithmetic still gets usable numbers.
    return {"", "", 0.6, 0.12};
}

}  // namespace

// These names bypass localized(), so log entries read the same in every interface language.
const char* caseName(DataTransferStage stage) {
    switch (stage) {
        case DataTransferStage::waiting: return "waiting";
        case DataTransferStage::preparing: return "preparing";
        case DataTransferStage::scanning: return "scanning";
        case DataTransferStage::copying: return "copying";
        case DataTransferStage::synchronizing: return "synchronizing";
        case DataTransferStage::verifying: return "verifying";
        case DataTransferStage::switching: return "switching";
        case DataTransferStage::cleaning: return "cleaning";
        case DataTransferStage::recovering: return "recovering";
    }
    return "waiting";
}

std::string title(DataTransferStage stage) { return localized(textsOf(stage).title); }
std::string explanation(DataTransferStage stage) { return localized(textsOf(stage).explanation); }
std::string title(DataTransferVerification kind) { return localized(infoOf(kind).title); }
std::string explanation(DataTransferVerification kind) { return localized(infoOf(kind).explanation); }
double startWeight(DataTransferVerification kind) { return infoOf(kind).start; }
double weight(DataTransferVerification kind) { return infoOf(kind).weight; }

}  // namespace moorwick
