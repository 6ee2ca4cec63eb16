# The stores of every layer lose power in one matrix; each layer's library
# joins the list as its stores land.
list(APPEND extra_deps moorwick_core moorwick_tasks)
list(APPEND extra_deps moorwick_apps)
