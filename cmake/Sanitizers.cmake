# Sanitized builds (scripts/test --sanitize). MOORWICK_SANITIZE names the
# sanitizers: "address,undefined" for the whole suite, "thread" for the tests
# labelled "concurrency". Every target is built with them, the sandbox host and
# the stand-ins included, so a fault in any process of a test fails that test.
set(MOORWICK_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty: none)")
if(MOORWICK_SANITIZE)
    if(NOT MOORWICK_SANITIZE MATCHES "^(address|undefined|address,undefined|undefined,address|thread)$")
        message(FATAL_ERROR "MOORWICK_SANITIZE must be address, undefined, address,undefined or thread")
    endif()
    # A sanitizer's finding ends the process with a failure instead of a line
    # in a log nobody reads.
    add_compile_options(-fsanitize=${MOORWICK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${MOORWICK_SANITIZE})
endif()
