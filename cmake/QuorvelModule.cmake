# quorvel_module(<dotted.path> [SOURCES extra.cpp ...])
#
# Declares one deliverable. The module `a.b.c` is built from `a/b/c.cpp` (plus any
# extra sources, given relative to `a/b/`) into the extension `c` installed at
# `a/b/`. Every module links the shared helpers and reuses their precompiled
# header, so pybind11 is parsed once per build.
function(quorvel_module dotted)
  cmake_parse_arguments(QM "" "" "SOURCES" ${ARGN})
  string(REPLACE "." "/" rel "${dotted}")
  get_filename_component(dir "${rel}" DIRECTORY)
  get_filename_component(name "${rel}" NAME)
  string(REPLACE "." "_" target "qv_${dotted}")

  set(sources "${PROJECT_SOURCE_DIR}/${rel}.cpp")
  foreach(extra IN LISTS QM_SOURCES)
    list(APPEND sources "${PROJECT_SOURCE_DIR}/${dir}/${extra}")
  endforeach()

  add_library(${target} MODULE ${sources})
  target_link_libraries(${target} PRIVATE qvcore pybind11::module)
  pybind11_extension(${target})
  target_precompile_headers(${target} REUSE_FROM qvcore)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${name}"
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/modules/${dir}")
  install(TARGETS ${target} LIBRARY DESTINATION "${dir}" COMPONENT system)
endfunction()

# quorvel_module_uses(<dotted.path> [SOURCES extra.cpp ...] [LIBS target ...])
#
# More sources (relative to the module's directory) and libraries for a module
# declared by quorvel_module, on a line of their own.
function(quorvel_module_uses dotted)
  cmake_parse_arguments(QM "" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." "/" rel "${dotted}")
  get_filename_component(dir "${rel}" DIRECTORY)
  string(REPLACE "." "_" target "qv_${dotted}")
  foreach(extra IN LISTS QM_SOURCES)
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/${dir}/${extra}")
  endforeach()
  if(QM_LIBS)
    target_link_libraries(${target} PRIVATE ${QM_LIBS})
  endif()
endfunction()

# quorvel_module_library(<target> <dir> SOURCES shared.cpp ... [LIBS target ...])
#
# Sources that several modules of one family share (given relative to `dir`,
# a path from the repository root), compiled once into a static library that
# each of those modules links on a line of its own:
# `quorvel_module_uses(<dotted.path> LIBS <target>)`. It links the shared
# helpers and reuses their precompiled header as a module does, and is never
# installed: its code goes into each module that links it. LIBS are what its
# own code needs, handed on to every module that links it.
function(quorvel_module_library target dir)
  cmake_parse_arguments(QM "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM QM_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/${dir}/" OUTPUT_VARIABLE sources)
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC qvcore pybind11::module ${QM_LIBS})
  target_precompile_headers(${target} REUSE_FROM qvcore)
endfunction()
