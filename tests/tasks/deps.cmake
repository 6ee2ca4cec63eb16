add_dependencies(${target} moorwick-host moorwick-sample-app)
