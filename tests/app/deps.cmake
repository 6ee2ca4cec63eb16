# The tests run the built program itself.
add_dependencies(${test_executable} Moorwick moorwick-host)
target_compile_definitions(${test_executable} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
# The window's start is driven with real clicks.
if(target MATCHES "^app_(welcome_|window_languages)")
    list(APPEND extra_deps Qt6::Test)
endif()
# The data page's jobs outliving their window: the main window over a
# populated world with real drives, as the data page's own flows have it.
if(target STREQUAL "app_data_jobs_window_test")
    list(APPEND extra_deps Qt6::Test)
    add_dependencies(${test_executable} standin-codesign moorwick-sample-app standin-lsregister standin-sips
                     standin-open standin-osascript standin-plutil standin-ditto)
    if(TARGET Gantrel)
        add_dependencies(${test_executable} Gantrel)
    endif()
    foreach(ending languageSwitch windowClosed)
        list(APPEND split_cases "volume_${ending}" "Endings/DataJobsOutliveTheirScreen.VolumeMoveUnmountMountAndRestore/${ending}"
                                "wechat_${ending}" "Endings/DataJobsOutliveTheirScreen.WeChatAccountSplitAndRestore/${ending}")
    endforeach()
endif()
# The pending-items sheet's retry asks the world's prompt for the program's
# administrator mode; the removal checks writers with the process lister.
if(target STREQUAL "app_pending_items_retry_test")
    add_dependencies(${test_executable} standin-osascript standin-ps)
endif()
