# The signature test signs and checks code with the build's test authority.
if(stem STREQUAL "platform/code_signature_test")
    add_dependencies(${target} signing-authority)
endif()
