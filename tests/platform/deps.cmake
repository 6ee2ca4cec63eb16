# The signature test signs and checks code with the build's test authority.
if(stem STREQUAL "platform/code_signature_test")
    add_dependencies(${test_executable} signing-authority)
endif()
# The compositing probe speaks to an X server of its own.
if(stem STREQUAL "platform/workspace/display_compositing_test")
    target_link_libraries(${test_executable} PRIVATE PkgConfig::XCB)
endif()
