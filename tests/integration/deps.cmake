# The Dock's restart is seen through the world's Dock stand-in.
add_dependencies(${test_executable} moorwick-host standin-dock)
