# quorvel_platform_files(<system_var> <standins_var>)
#
# Splits the Python files of platform/ between the two distributions, so that
# no file belongs to both. The system owns the empty `__init__.py` of every
# package that holds a deliverable (and of the packages above it): the marks
# its own modules need to be found. Everything else is a stand-in: the engine
# `tvquant`, the package modules outside the system, and the `__init__.py`
# that carries one of them (`quorvel`'s version text, for instance) or whose
# package holds no deliverable. Both lists are paths relative to platform/;
# a file added under platform/ is sorted at the next build.
function(quorvel_platform_files system_var standins_var)
  get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  set(platform "${root}/platform")

  file(STRINGS "${root}/cmake/deliverables.cmake" declarations REGEX "^[ \t]*quorvel_module\\(")
  set(system_packages "")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE "^[ \t]*quorvel_module\\([ \t]*([A-Za-z0-9_.]+).*$" "\\1" dotted "${declaration}")
    string(REPLACE "." "/" package "${dotted}")
    get_filename_component(package "${package}" DIRECTORY)
    while(package)
      list(APPEND system_packages "${package}")
      get_filename_component(package "${package}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES system_packages)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${root}/cmake/deliverables.cmake")

  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${platform}" "${platform}/*.py")
  list(FILTER files EXCLUDE REGEX "(^|/)__pycache__/")
  list(SORT files)
  set(system "")
  set(standins "")
  foreach(file IN LISTS files)
    get_filename_component(package "${file}" DIRECTORY)
    get_filename_component(name "${file}" NAME)
    file(SIZE "${platform}/${file}" size)
    if(name STREQUAL "__init__.py" AND size EQUAL 0 AND package IN_LIST system_packages)
      list(APPEND system "${file}")
    else()
      list(APPEND standins "${file}")
    endif()
    # A marker that gains content becomes a stand-in: sorted again when it changes.
    if(name STREQUAL "__init__.py")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${platform}/${file}")
    endif()
  endforeach()
  set(${system_var} "${system}" PARENT_SCOPE)
  set(${standins_var} "${standins}" PARENT_SCOPE)
endfunction()

# quorvel_install_platform_files(<component> <files>...)
#
# Installs files of platform/ (paths relative to it) at the same place in the
# package tree, under the given install component.
function(quorvel_install_platform_files component)
  get_filename_component(platform "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../platform" ABSOLUTE)
  foreach(file IN LISTS ARGN)
    get_filename_component(destination "${file}" DIRECTORY)
    if(NOT destination)
      set(destination ".")
    endif()
    install(FILES "${platform}/${file}" DESTINATION "${destination}" COMPONENT ${component})
  endforeach()
endfunction()
