# Interface tests drive real clicks and keys.
list(APPEND extra_deps Qt6::Test)
