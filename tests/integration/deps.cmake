# The Dock's restart is seen through the world's Dock stand-in.
add_dependencies(${target} moorwick-host standin-dock)
