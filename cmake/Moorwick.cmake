# Unity builds: a library's sources are compiled a batch at a time, so the
# headers they share (the standard library, Qt, JSON) are parsed once per batch
# instead of once per file. Names local to one file (anonymous namespaces,
# static functions) must therefore be unique within their module.
option(MOORWICK_UNITY "Compile each library's sources in batches (unity build)" ON)
set(MOORWICK_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")
function(moorwick_unity target)
    if(MOORWICK_UNITY)
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON
            UNITY_BUILD_BATCH_SIZE ${MOORWICK_UNITY_BATCH_SIZE})
    endif()
endfunction()

# Records a module for the include-graph test: its folder (empty for a group
# that only gathers other modules) and the modules it names as dependencies.
function(moorwick_record_module name folder deps)
    set(own "")
    foreach(dep IN LISTS deps)
        if(dep MATCHES "^moorwick_")
            list(APPEND own ${dep})
        endif()
    endforeach()
    list(JOIN own "," own_text)
    set_property(GLOBAL APPEND PROPERTY MOORWICK_MODULE_MANIFEST "${name}\t${folder}\t${own_text}")
endfunction()

# moorwick_module_group(NAME <name> DEPS <modules>...)
# A name for several modules at once (the whole of core for the layers above).
function(moorwick_module_group)
    cmake_parse_arguments(M "" "NAME" "DEPS" ${ARGN})
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
    moorwick_record_module(${M_NAME} "" "${M_DEPS}")
endfunction()

# moorwick_module(NAME <name> [DEPS <targets>...] [EXCLUDE <subfolders>...])
# One static library per source folder. Sources are picked up from the folder
# (recursively) so that adding a file needs no edit here; a folder without
# sources yet is an interface library that still records its dependencies.
function(moorwick_module)
    cmake_parse_arguments(M "" "NAME" "DEPS;EXCLUDE" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    foreach(sub IN LISTS M_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
    endforeach()
    # The include-graph test reads each module's folder and what it may link.
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    moorwick_record_module(${M_NAME} "${folder}" "${M_DEPS}")
    if(sources)
        add_library(${M_NAME} STATIC ${sources})
        target_include_directories(${M_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
        target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
        moorwick_unity(${M_NAME})
    else()
        add_library(${M_NAME} INTERFACE)
        target_include_directories(${M_NAME} INTERFACE "${PROJECT_SOURCE_DIR}")
        target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
    endif()
endfunction()

# The launcher that runs a test executable in a fresh sandbox world. Tests
# that need no sandbox still go through it so that every test sees the same
# macOS-shaped file system. Tests in a folder named "outside" (for example
# tests/host/outside/) check the worlds themselves from the host and run
# directly; they need root and skip without it. The test is the world's bench
# (--bench): it plugs disks in, cuts power and sets the policies. Arguments
# after the label are more options of "moorwick-host run" (--home-image 256M),
# then, after the keyword ARGS, the arguments of the test executable itself.
function(moorwick_register_test name target label)
    cmake_parse_arguments(T "" "" "ARGS" ${ARGN})
    if(TARGET moorwick-host AND NOT name MATCHES "(^|\\.)outside\\.")
        add_test(NAME ${name}
            COMMAND $<TARGET_FILE:moorwick-host> run --bench --build-dir "${CMAKE_BINARY_DIR}"
                    --source-dir "${PROJECT_SOURCE_DIR}" ${T_UNPARSED_ARGUMENTS} --
                    $<TARGET_FILE:${target}> ${T_ARGS})
    else()
        add_test(NAME ${name} COMMAND ${target} ${T_ARGS})
    endif()
    # A sanitized build runs the same steps several times slower.
    if(MOORWICK_SANITIZE)
        set(limit 1800)
    else()
        set(limit 600)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${label}" TIMEOUT ${limit})
    # The tests that run for minutes start first: on a machine of two cores a
    # long one started last runs alone at the end while the other core idles.
    # (Once a build folder has run the suite, CTest orders by the times it saw.)
    if(name MATCHES "^(integration\\.outside\\.run_world_window_test|ui\\.screens_layout_test|ui\\.screens_appearance_switch_test|tasks\\.wechat_account_volumes_test\\.kill_|data\\.links\\.data_dir_mover_resume_test|data\\.links\\.data_dir_mover_power_cut_test|apps\\.transfer\\.app_transfer_remembered_digest_test)")
        set_tests_properties(${name} PROPERTIES COST 1000)
    endif()
    # Checks of the host's own state (its /, mounts, loop devices) would see
    # the worlds of tests running beside them. A test that only starts a
    # world of its own from outside, and looks at nothing else of the host,
    # runs beside the others.
    if(name MATCHES "^host\\.outside\\.")
        set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
endfunction()

# moorwick_standin(NAME <name> MAC_PATH <absolute macOS path> SOURCES ... [DEPS ...])
# A stand-in for a command the program runs on a Mac. It is built to
# ${CMAKE_BINARY_DIR}/standins/<macOS path>, and the sandbox host lays that
# tree over the world's / so the program finds it where it would on a Mac.
function(moorwick_standin)
    cmake_parse_arguments(S "" "NAME;MAC_PATH" "SOURCES;DEPS" ${ARGN})
    get_filename_component(dir "${S_MAC_PATH}" DIRECTORY)
    get_filename_component(file "${S_MAC_PATH}" NAME)
    add_executable(${S_NAME} ${S_SOURCES})
    target_link_libraries(${S_NAME} PRIVATE ${S_DEPS})
    set_target_properties(${S_NAME} PROPERTIES
        OUTPUT_NAME "${file}"
        RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standins${dir}")
endfunction()
