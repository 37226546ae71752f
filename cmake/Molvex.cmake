# Small helpers that keep every module's CMakeLists.txt a few lines long.

# Adds every immediate subfolder of the current source folder that has a CMakeLists.txt.
function(molvex_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# molvex_library(<target> [DIRS d...] [DEPS public...] [PRIVATE_DEPS private...])
# A static library from every .cpp in the current folder, its impl/ folder and the extra DIRS.
# Headers are included from the project root: #include "core/base/log.hpp".
function(molvex_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs)
  foreach(d . impl ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/impl)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/impl)
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# molvex_test(<target> SOURCES s... [DEPS d...] [WRAPPER cmd...] [LABELS l...] [TIMEOUT seconds])
# One GoogleTest executable registered with CTest. WRAPPER runs the executable inside an
# environment (Xvfb, a keyring, a namespace): the wrapper gets the executable as its arguments.
function(molvex_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;WRAPPER;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # One CTest entry per executable: the wrapper (if any) sets up its environment once.
  add_test(NAME ${name} COMMAND ${A_WRAPPER} $<TARGET_FILE:${name}> --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# molvex_bench(<target> SOURCES s... [DEPS d...]): a Google Benchmark executable (not run by CTest).
function(molvex_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt (tests/ and bench/ mirror the
# source tree, so their leaves sit at any depth).
function(molvex_add_tree)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(d ${list_file} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${d})
    add_subdirectory(${d} ${CMAKE_CURRENT_BINARY_DIR}/${rel})
  endforeach()
endfunction()
