/*
 * Turns a failed step of a durable write or folder sync into an exception that carries a readable
 * message. The step's label, the path and the system's text for the error code fill one template,
 * while the code and path also go to the base error as data. DurableFile's fail throws it,
 * sometimes with a chosen code such as ESTALE for a path that now names another object.
 */
#include "platform/files/DurableFileIOError.hpp"
#include "platform/portable/TextKey.hpp"

#include <cstring>

namespace moorwick {

using Op = DurableFileIOError::Operation;

const char* DurableFileIOError::label(Operation operation) {
    switch (operation) {
        case Op::createTemporaryRecord: return textKey("创建临时操作记录");
        case Op::writeRecord: return textKey("写入操作记录");
        case Op::replaceNonRegularRecord: return textKey("替换非普通文件的操作记录");
        case Op::inspectRecord: return textKey("检查操作记录");
        case Op::saveRecord: return textKey("保存操作记录");
        case Op::inspectTree: return textKey("检查同步目录树");
        case Op::inspectAlias: return textKey("检查目录别名");
        case Op::inspectEntry: return textKey("检查同步目录项");
        case Op::nestedMountPoint: return textKey("同步嵌套挂载点");
        case Op::openDirectoryStream: return textKey("打开目录读取流");
        case Op::readDirectory: return textKey("读取同步目录");
        case Op::inspectChild: return textKey("检查目录子项");
        case Op::openEntry: return textKey("打开同步目录项");
        case Op::inspectOpenedEntry: return textKey("检查已打开的目录项");
        case Op::verifyEntryUnchanged: return textKey("确认同步目录项未改变");
        case Op::unsupportedFileType: return textKey("同步不支持的文件类型");
        case Op::syncContents: return textKey("同步文件内容（fsync）");
        case Op::flushStorageCache: return textKey("同步存储缓存（F_FULLFSYNC）");
        case Op::openObject: return textKey("打开同步对象");
        case Op::recheckObject: return textKey("复查同步对象");
        case Op::verifyObjectUnchanged: return textKey("确认同步对象未移动或改变");
        case Op::recheckAlias: return textKey("复查目录别名");
        case Op::verifyAliasUnchanged: return textKey("确认目录别名未移动或改变");
        case Op::protectRecord: return textKey("设置操作记录的权限");
    }
    // Reached only by a value outside the cases above; the message then begins directly with the
    // template's own text.
    return "";
}

// Argument order matters: the label must stay at index 0, which the body marks as localizable,
// leaving path and system text as they are.
DurableFileIOError::DurableFileIOError(Operation operation, const std::string& path, int code)
    : Error(error_domain::posix, code, "%@失败：%@\n系统错误：%@", {label(operation), path, std::strerror(code)},
            {{user_info_key::filePath, path}}),
      operation_(operation) {
    // The step's name is a text of the interface like the template around it.
    withLocalizableArgument(0);
}

}  // namespace moorwick
