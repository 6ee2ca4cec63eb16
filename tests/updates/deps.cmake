# The self-update tests serve releases from a local server, unpack and
# inspect packages through the world's tools, sign test releases with the
# build's test authority and hand over to the installer script.
target_compile_definitions(${test_executable} PRIVATE
    MOORWICK_RELEASE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/updates/support/release_server.py"
    MOORWICK_SIGNING_IDENTITIES="${CMAKE_BINARY_DIR}/signing-authority/identities")
add_dependencies(${test_executable} signing-authority)
foreach(standin IN ITEMS standin-ditto standin-hdiutil standin-lipo standin-xattr standin-open standin-osascript)
    if(TARGET ${standin})
        add_dependencies(${test_executable} ${standin})
    endif()
endforeach()
# Both sides of the installer's hand-over, as the old and the new program.
if(NOT TARGET moorwick-update-probe)
    add_executable(moorwick-update-probe "${CMAKE_CURRENT_SOURCE_DIR}/updates/support/update_probe.cpp")
    target_link_libraries(moorwick-update-probe PRIVATE moorwick_updates)
endif()
add_dependencies(${test_executable} moorwick-update-probe)
target_compile_definitions(${test_executable} PRIVATE MOORWICK_UPDATE_PROBE="$<TARGET_FILE:moorwick-update-probe>")
# The update takeover's tests move a sample to an external disk of the
# world, seal its versions with the test authority through the world's
# codesign and let a ShipIt-style updater fail to install them.
if(target MATCHES "^updates_(shipit|guardian)_")
    add_dependencies(${test_executable} moorwick-host standin-codesign standin-launchctl moorwick-sample-app)
    if(NOT TARGET moorwick-sample-shipit)
        add_executable(moorwick-sample-shipit "${CMAKE_CURRENT_SOURCE_DIR}/updates/support/sample_shipit.cpp")
        target_link_libraries(moorwick-sample-shipit PRIVATE moorwick_platform)
    endif()
    add_dependencies(${test_executable} moorwick-sample-shipit)
    target_compile_definitions(${test_executable} PRIVATE MOORWICK_SAMPLE_SHIPIT="$<TARGET_FILE:moorwick-sample-shipit>")
endif()
# The guardian's tests run the built program in its agent role, under the
# world's launchd, and read its launch agent back.
if(target MATCHES "^updates_guardian_")
    add_dependencies(${test_executable} Moorwick standin-launchctl standin-lsregister standin-sips standin-open)
    target_compile_definitions(${test_executable} PRIVATE MOORWICK_PROGRAM="$<TARGET_FILE:Moorwick>")
endif()
