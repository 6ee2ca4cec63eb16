# Scan tests attach external disks through the world's host tool.
add_dependencies(${target} moorwick-host)
