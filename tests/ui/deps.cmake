# Interface tests drive real clicks and keys.
list(APPEND extra_deps Qt6::Test)
# The main window's tests scan a populated world: they attach a disk through
# the world's host tool, the scans ask the world's signing tool, and the moves
# register, sign and give icons to portals through the world's tools.
if(target MATCHES "^ui_(main_window|data_dirs)")
    add_dependencies(${test_executable} moorwick-host standin-codesign moorwick-sample-app standin-lsregister standin-sips
                     standin-open standin-osascript standin-plutil standin-ditto)
    if(TARGET Gantrel)
        add_dependencies(${test_executable} Gantrel)
    endif()
endif()
# The About window's tests serve its lists from a local server.
if(target MATCHES "^ui_about_")
    target_compile_definitions(${test_executable} PRIVATE
        MOORWICK_RELEASE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/updates/support/release_server.py")
endif()
# The custom folder page's flows move folders on the world's disks: writers
# are listed with the world's process lister.
if(target STREQUAL "ui_custom_dirs_flow_test")
    add_dependencies(${test_executable} moorwick-host standin-ps standin-diskutil standin-mount)
endif()
# The library image controller's tests make, mount and detach images on the
# world's drives, with the built program as the inspection child.
if(target MATCHES "^ui_library_image_controller|^ui_main_window_library_image")
    add_dependencies(${test_executable} Moorwick moorwick-host standin-hdiutil standin-diskutil standin-osascript)
    target_compile_definitions(${test_executable} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
endif()
# What the screens of real runs need of the world: its host tool, the
# stand-ins their moves and ejections call, the sample application.
macro(moorwick_screens_world_deps)
    add_dependencies(${test_executable} moorwick-host standin-codesign moorwick-sample-app standin-lsregister standin-sips
                     standin-open standin-osascript standin-plutil standin-ditto standin-diskutil)
    if(TARGET Gantrel)
        add_dependencies(${test_executable} Gantrel)
    endif()
endmacro()
# The appearance check draws the screens of the program's window over the
# world too: it installs the world's bench for them, as the layout test does.
if(target STREQUAL "ui_screens_appearance_switch_test")
    list(APPEND extra_deps moorwick_screens_bench)
    moorwick_screens_world_deps()
endif()
# The layout test renders every screen, those of real moves too: it installs
# the world's bench for them and needs what the main window's tests need.
if(target STREQUAL "ui_screens_layout_test")
    list(APPEND extra_deps moorwick_screens_bench)
    # Every screen in each of the three languages with the real runs' screens,
    # and in each eighth of the further languages, takes a run's time limit of its own.
    foreach(language zh_Hans en ar)
        list(APPEND split_cases "${language}" "Languages/MainLanguagesLayoutTest.*/${language}")
    endforeach()
    foreach(part RANGE 7)
        list(APPEND split_cases "languages_${part}" "Parts/FurtherLanguagesLayoutTest.*/${part}")
    endforeach()
    # The eject menu's screen ejects a drive of the world: its disk inventory comes from the disk utility.
    moorwick_screens_world_deps()
endif()
