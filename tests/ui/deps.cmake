# Interface tests drive real clicks and keys.
list(APPEND extra_deps Qt6::Test)
# The main window's tests scan a populated world: they attach a disk through
# the world's host tool, and the scans ask the world's signing tool.
if(target MATCHES "^ui_main_window")
    add_dependencies(${target} moorwick-host standin-codesign moorwick-sample-app standin-lsregister standin-sips
                     standin-open)
    if(TARGET Gantrel)
        add_dependencies(${target} Gantrel)
    endif()
endif()
