# The privileged tests start this executable again as root through the
# world's prompt, run the sample application, and reset through the
# privacy tool's stand-in.
add_dependencies(${target} moorwick-host moorwick-sample-app standin-osascript standin-tccutil)
