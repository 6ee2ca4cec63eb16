# Signing tests sign, verify and inspect bundles with the world's signing
# tool, check writers with its process lister and keep originals on its disks.
add_dependencies(${test_executable} moorwick-host moorwick-sample-app standin-codesign standin-ps standin-diskutil)
