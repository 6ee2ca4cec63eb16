# The launcher's end-to-end tests run the real launcher (Gantrel) in stub
# bundles, with a real application and an image-launch helper of their own,
# and the script runner's stand-in that records the dialogs it shows.
if(NOT TARGET stub-launcher-test-event-app)
    add_executable(stub-launcher-test-event-app "${CMAKE_CURRENT_SOURCE_DIR}/stub-launcher/fixtures/EventRecordingApp.cpp")
    target_link_libraries(stub-launcher-test-event-app PRIVATE moorwick_platform)
    add_executable(stub-launcher-test-helper "${CMAKE_CURRENT_SOURCE_DIR}/stub-launcher/fixtures/ImageLaunchHelperFixture.cpp")
endif()
add_dependencies(${test_executable} Gantrel stub-launcher-test-event-app stub-launcher-test-helper standin-osascript moorwick-host)
target_compile_definitions(${test_executable} PRIVATE
    MOORWICK_GANTREL="$<TARGET_FILE:Gantrel>"
    MOORWICK_TEST_EVENT_APP="$<TARGET_FILE:stub-launcher-test-event-app>"
    MOORWICK_TEST_HELPER="$<TARGET_FILE:stub-launcher-test-helper>")
# The launcher's own texts must read as the program's tables do.
target_link_libraries(${test_executable} PRIVATE moorwick_core)
target_compile_definitions(${test_executable} PRIVATE MOORWICK_TEST_RESOURCES_DIR="${PROJECT_SOURCE_DIR}/resources")
