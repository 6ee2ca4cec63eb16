# Scan tests attach external disks through the world's host tool and ask
# the world's signing tool.
add_dependencies(${test_executable} moorwick-host standin-codesign)
# The populated world's scan reads the sample definitions' names.
if(target STREQUAL "apps_scanner_populated_world_test")
    add_dependencies(${test_executable} moorwick-sample-app)
endif()
# The administrator path runs the privileged application transfer as root.
if(target STREQUAL "apps_transfer_app_transfer_administrator_test")
    list(APPEND extra_deps moorwick_privileged)
endif()
# Portals are registered, signed, given icons and opened through the
# world's tools, and carry the program's stub launcher when it is built.
if(target MATCHES "^apps_relocation_" OR target MATCHES "^apps_search_search_exclusion")
    add_dependencies(${test_executable} standin-lsregister standin-sips standin-open standin-osascript moorwick-sample-app)
    if(TARGET Gantrel)
        add_dependencies(${test_executable} Gantrel)
    endif()
    target_compile_definitions(${test_executable} PRIVATE MOORWICK_BUNDLE_RESOURCES="${MOORWICK_BUNDLE_DIR}/Contents/Resources")
endif()
# The bundle's launcher is stripped and small except in a sanitized build,
# which keeps its symbols and the sanitizer's runtime.
if(target STREQUAL "apps_relocation_stub_portals_test" AND CMAKE_OBJCOPY AND NOT MOORWICK_SANITIZE)
    target_compile_definitions(${test_executable} PRIVATE MOORWICK_LAUNCHER_STRIPPED)
endif()
