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
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${QUADFX_PLUGIN_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quad_frame fxbridge logger m)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/ops/exports.map -Wl,-z,defs -Wl,--as-needed)
  set_property(GLOBAL APPEND PROPERTY QUADFX_OPERATORS ${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/quadfx)
endfunction()

# quadfx_operator_test(NAME SOURCES ... OPERATORS op...): a test executable
# that runs built deliverables in-process.
function(quadfx_operator_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;OPERATORS;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quadfx_test_support GTest::gtest_main ${ARG_LIBS})
  if(ARG_OPERATORS)
    add_dependencies(${name} ${ARG_OPERATORS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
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
