#pragma once
// Stand-ins for what the root-side guard script runs: a disk utility whose
// "info -plist" prints a file the test controls and whose verbs leave a trace,
// and a property-list tool built on Python's own plist parser (a second,
// independent reader of what the disk utility prints).
#include "tests/support/TempDir.hpp"

#include <string>

namespace moorwick::test {

struct GuardStandIns {
    explicit GuardStandIns(const TempDir& dir)
        : diskutil(dir / "diskutil"), plutil(dir / "plutil"), info(dir / "info.plist"), trace(dir / "trace") {
        writeFile(diskutil,
                  "#!/bin/sh\n"
                  "if [ \"$1\" = info ]; then cat '" + info + "'; exit 0; fi\n"
                  "echo \"$*\" >> '" + trace + "'\n",
                  0755);
        writeFile(plutil,
                  "#!/usr/bin/python3\n"
                  "import plistlib, sys\n"
                  "args = sys.argv[1:]\n"
                  "data = plistlib.loads(sys.stdin.buffer.read())\n"
                  "if args[0] == '-extract':\n"
                  "    value = data[args[1]]\n"
                  "    if isinstance(value, bool): value = 'true' if value else 'false'\n"
                  "    sys.stdout.write(str(value) + '\\n')\n"
                  "elif args[0] == '-type':\n"
                  "    if args[1] not in data: sys.exit(1)\n"
                  "    v = data[args[1]]\n"
                  "    sys.stdout.write({str: 'string', bool: 'bool', int: 'integer'}.get(type(v), 'other') + '\\n')\n",
                  0755);
    }
    std::string diskutil, plutil, info, trace;
};

}  // namespace moorwick::test
