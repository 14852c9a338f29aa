# Helpers shared by the tree's CMakeLists files.

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(quadfx_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# quadfx_headers(TARGET PUBLIC|PRIVATE|INTERFACE FOLDER...): TARGET (and, unless
# PRIVATE, whatever links it) includes the headers of each FOLDER of the tree
# as "FOLDER/name.h", and nothing else of the tree: each folder has an include
# root of its own in the build tree that holds only a link to it. So a file
# reaches exactly the folders of what its target links, and an include that
# crosses the layers fails to build.
function(quadfx_headers target scope)
  foreach(folder IN LISTS ARGN)
    quadfx_header_root(root ${folder})
    target_include_directories(${target} ${scope} ${root})
  endforeach()
endfunction()

# quadfx_header_root(VAR FOLDER): VAR is the include root that holds FOLDER alone.
function(quadfx_header_root var folder)
  string(REPLACE "/" "." key ${folder})
  set(root ${CMAKE_BINARY_DIR}/include/${key})
  set(link ${root}/${folder})
  set(target "")
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} target)
  endif()
  if(NOT target STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")  # new, or the tree moved
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(REMOVE ${link})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
  endif()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# The folder of the calling CMakeLists.txt, relative to the top of the tree.
macro(quadfx_this_folder var)
  file(RELATIVE_PATH ${var} ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
endmacro()

# Code that ends up inside a deliverable: hidden symbols, no exceptions, no RTTI.
function(quadfx_operator_code target)
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden
                         -fno-exceptions -fno-rtti)
endfunction()

# A static library of common code: quadfx_common_library(NAME SOURCES ... [LIBS ...])
function(quadfx_common_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  quadfx_operator_code(${name})
  quadfx_this_folder(folder)
  quadfx_headers(${name} PUBLIC ${folder})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# A deliverable NAME.so from ops/NAME/src/NAME.cpp: quadfx_operator(NAME LIBS ...)
# It exports only GetOperatorInfo and OperatorAction and needs the two host
# libraries. The list of every deliverable is kept in QUADFX_OPERATORS.
function(quadfx_operator name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_library(${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}.cpp)
  quadfx_operator_code(${name})
  # The host libraries beside it (installed, and in the plug-in bundles'
  # copies) or one folder up (the build tree), in one search path set at the
  # link: a path edited at install would keep an empty entry (the current
  # folder) and the build folder in the bundles' copies.
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${QUADFX_PLUGIN_DIR}
                        BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN;$ORIGIN/..")
  quadfx_this_folder(folder)
  quadfx_headers(${name} PRIVATE ${folder})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quad_frame fxbridge logger m)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/ops/exports.map -Wl,-z,defs -Wl,--as-needed)
  set_property(GLOBAL APPEND PROPERTY QUADFX_OPERATORS ${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/quadfx)
endfunction()

# quadfx_operator_test(NAME SOURCES ... OPERATORS op... [PREFIX P]): a test
# executable that runs built deliverables in-process; its tests named P...
function(quadfx_operator_test name)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;OPERATORS;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quadfx_test_support GTest::gtest_main ${ARG_LIBS})
  if(ARG_OPERATORS)
    add_dependencies(${name} ${ARG_OPERATORS})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}" DISCOVERY_TIMEOUT 60)
endfunction()

# quadfx_operator_bench(NAME SOURCES ... OPERATORS op...): a benchmark
# executable bin/NAME (NAME starts with bench_) that runs built deliverables.
function(quadfx_operator_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;OPERATORS;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quadfx_bench_support benchmark::benchmark_main ${ARG_LIBS})
  if(ARG_OPERATORS)
    add_dependencies(${name} ${ARG_OPERATORS})
  endif()
endfunction()

# The tests of an executable once more under each narrower vector path
# (QUADFX_ISA), prefixed sse2. and avx2.; the plain run takes the widest.
# On a machine without a path the variable is ignored and the run repeats.
function(quadfx_tests_per_isa target)
  foreach(isa sse2 avx2)
    gtest_discover_tests(${target} TEST_PREFIX "${isa}." PROPERTIES ENVIRONMENT QUADFX_ISA=${isa}
                         DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# The layers, bottom up, and what each may link (and so include):
#   api      the binary interface (and fxbridge, logger, which serve it)
#   common   code that goes into deliverables
#   ops      the deliverables
#   host     the hosting engine, quadfx and its commands
#   plugins  the plug-in core and one part per standard
# A target's layer is its QUADFX_LAYER property, else the first folder of
# its path; tests, benchmarks and fuzz targets may link anything.
set(QUADFX_LAYER_MAY_LINK_api api)
set(QUADFX_LAYER_MAY_LINK_common api common)
set(QUADFX_LAYER_MAY_LINK_ops api common)
set(QUADFX_LAYER_MAY_LINK_host api common host)
set(QUADFX_LAYER_MAY_LINK_plugins api common host plugins)

# quadfx_target_layer(VAR TARGET): TARGET's layer, empty outside the layers.
function(quadfx_target_layer var target)
  get_target_property(layer ${target} QUADFX_LAYER)
  if(NOT layer)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/.*" "" layer "${rel}")
  endif()
  if(NOT DEFINED QUADFX_LAYER_MAY_LINK_${layer})
    set(layer "")
  endif()
  set(${var} ${layer} PARENT_SCOPE)
endfunction()

# quadfx_check_layers([DIR]): configuring stops at a target of DIR (default:
# the whole tree) that links a target of a layer above its own.
function(quadfx_check_layers)
  set(dirs ${ARGN})
  if(NOT dirs)
    set(dirs ${PROJECT_SOURCE_DIR})
  endif()
  set(errors "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      quadfx_target_layer(layer ${target})
      if(NOT layer)
        continue()
      endif()
      get_target_property(type ${target} TYPE)
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${target} LINK_LIBRARIES)
      endif()
      get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
      foreach(dep IN LISTS links interface_links)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
        if(NOT TARGET "${dep}")
          continue()
        endif()
        get_target_property(imported ${dep} IMPORTED)
        if(imported)
          continue()
        endif()
        quadfx_target_layer(dep_layer ${dep})
        if(dep_layer AND NOT dep_layer IN_LIST QUADFX_LAYER_MAY_LINK_${layer})
          string(APPEND errors "\n  ${layer} target ${target} links ${dep_layer} target ${dep}")
        endif()
      endforeach()
    endforeach()
  endwhile()
  if(errors)
    message(FATAL_ERROR "links across the layers (see docs/architecture.md):${errors}")
  endif()
endfunction()

# quadfx_install_home_link(INSTALLED FOLDER): a prefix inside the home folder
# is one no host searches, so an install there also links ~/FOLDER/<name of
# INSTALLED> (INSTALLED relative to the prefix) to it; a real folder of that
# name is left alone.
function(quadfx_install_home_link installed folder)
  install(CODE "
    set(home \"\$ENV{HOME}\")
    set(target \"\${CMAKE_INSTALL_PREFIX}/${installed}\")
    get_filename_component(name \"\${target}\" NAME)
    if(home AND NOT \"\${home}\" STREQUAL \"/\" AND \"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"^\${home}/\")
      set(link \"\${home}/${folder}/\${name}\")
      if(IS_SYMLINK \"\${link}\" OR NOT EXISTS \"\${link}\")
        file(MAKE_DIRECTORY \"\${home}/${folder}\")
        file(REMOVE \"\${link}\")
        file(CREATE_LINK \"\${target}\" \"\${link}\" SYMBOLIC)
        message(STATUS \"Linked: \${link} -> \${target}\")
      else()
        message(STATUS \"Left alone: \${link} is not a link of ours\")
      endif()
    endif()
  ")
endfunction()
