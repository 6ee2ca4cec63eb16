#include "platform/files/DurableFileIOError.hpp"
#include "platform/portable/TextKey.hpp"

#include <cstring>

namespace moorwick {

using Op = DurableFileIOError::Operation;

const char* DurableFileIOError::label(Operation operation) {
    switch (operation) {
        case Op::createTemporaryRecord: return "创建临时操作记录";
        case Op::writeRecord: return "写入操作记录";
        case Op::replaceNonRegularRecord: return "替换非普通文件的操作记录";
        case Op::inspectRecord: return "检查操作记录";
        case Op::saveRecord: return "保存操作记录";
        case Op::inspectTree: return "检查同步目录树";
        case Op::inspectAlias: return "检查目录别名";
        case Op::inspectEntry: return "检查同步目录项";
        case Op::nestedMountPoint: return "同步嵌套挂载点";
        case Op::openDirectoryStream: return "打开目录读取流";
        case Op::readDirectory: return "读取同步目录";
        case Op::inspectChild: return "检查目录子项";
        case Op::openEntry: return "打开同步目录项";
        case Op::inspectOpenedEntry: return "检查已打开的目录项";
        case Op::verifyEntryUnchanged: return "确认同步目录项未改变";
        case Op::unsupportedFileType: return "同步不支持的文件类型";
        case Op::syncContents: return "同步文件内容（fsync）";
        case Op::flushStorageCache: return "同步存储缓存（F_FULLFSYNC）";
        case Op::openObject: return "打开同步对象";
        case Op::recheckObject: return "复查同步对象";
        case Op::verifyObjectUnchanged: return "确认同步对象未移动或改变";
        case Op::recheckAlias: return "复查目录别名";
        case Op::verifyAliasUnchanged: return "确认目录别名未移动或改变";
        case Op::protectRecord: return textKey("设置操作记录的权限");
    }
    return "";
}

DurableFileIOError::DurableFileIOError(Operation operation, const std::string& path, int code)
    : Error(error_domain::posix, code, "%@失败：%@\n系统错误：%@", {label(operation), path, std::strerror(code)},
            {{user_info_key::filePath, path}}),
      operation_(operation) {
    // The step's name is a text of the interface like the template around it.
    withLocalizableArgument(0);
}

}  // namespace moorwick
