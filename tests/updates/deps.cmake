# The self-update tests serve releases from a local server, unpack and
# inspect packages through the world's tools, sign test releases with the
# build's test authority and hand over to the installer script.
target_compile_definitions(${target} PRIVATE
    MOORWICK_RELEASE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/updates/support/release_server.py"
    MOORWICK_SIGNING_IDENTITIES="${CMAKE_BINARY_DIR}/signing-authority/identities")
add_dependencies(${target} signing-authority)
foreach(standin IN ITEMS standin-ditto standin-hdiutil standin-lipo standin-xattr standin-open standin-osascript)
    if(TARGET ${standin})
        add_dependencies(${target} ${standin})
    endif()
endforeach()
# Both sides of the installer's hand-over, as the old and the new program.
if(NOT TARGET moorwick-update-probe)
    add_executable(moorwick-update-probe "${CMAKE_CURRENT_SOURCE_DIR}/updates/support/update_probe.cpp")
    target_link_libraries(moorwick-update-probe PRIVATE moorwick_updates)
endif()
add_dependencies(${target} moorwick-update-probe)
target_compile_definitions(${target} PRIVATE MOORWICK_UPDATE_PROBE="$<TARGET_FILE:moorwick-update-probe>")
