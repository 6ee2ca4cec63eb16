# The end-to-end disk test drives the stand-ins the world lays over its /.
if(target STREQUAL "core_volumes_disk_standins_e2e_test")
    add_dependencies(${test_executable} standin-diskutil standin-mount standin-osascript standin-plutil moorwick-host)
endif()
# The localization tests read the source tables and the list of settled texts.
if(target MATCHES "^core_l10n_")
    target_compile_definitions(${test_executable} PRIVATE MOORWICK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
