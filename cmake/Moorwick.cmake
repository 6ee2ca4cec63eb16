# moorwick_module(NAME <name> [DEPS <targets>...])
# One static library per source folder. Sources are picked up from the folder
# (recursively) so that adding a file needs no edit here; a folder without
# sources yet is an interface library that still records its dependencies.
function(moorwick_module)
    cmake_parse_arguments(M "" "NAME" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(sources)
        add_library(${M_NAME} STATIC ${sources})
        target_include_directories(${M_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
        target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
    else()
        add_library(${M_NAME} INTERFACE)
        target_include_directories(${M_NAME} INTERFACE "${PROJECT_SOURCE_DIR}")
        target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
    endif()
endfunction()

# The launcher that runs a test executable in a fresh sandbox world. Tests
# that need no sandbox still go through it so that every test sees the same
# macOS-shaped file system.
function(moorwick_register_test name target label)
    if(TARGET moorwick-host)
        add_test(NAME ${name}
            COMMAND $<TARGET_FILE:moorwick-host> run --build-dir "${CMAKE_BINARY_DIR}" --
                    $<TARGET_FILE:${target}>)
    else()
        add_test(NAME ${name} COMMAND ${target})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${label}" TIMEOUT 600)
endfunction()
