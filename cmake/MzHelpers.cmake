# Adds every direct child folder of DIR that holds a CMakeLists.txt, in name order.
# -DMZ_ONLY_DIRS="lib;records" limits every level to children with those names (a quick partial build
# while other folders are mid-change).
set(MZ_ONLY_DIRS "" CACHE STRING "Only add subsystem folders with these names (empty: all)")
function(mz_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
       "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    set(full "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}")
    if(MZ_ONLY_DIRS AND NOT child STREQUAL "." AND NOT child IN_LIST MZ_ONLY_DIRS)
      continue()
    endif()
    if(IS_DIRECTORY "${full}" AND EXISTS "${full}/CMakeLists.txt")
      add_subdirectory("${full}")
    endif()
  endforeach()
endfunction()

# mz_add_test(NAME name LABEL unit|xvfb|e2e SOURCES ... LIBS ... [TIMEOUT s])
# One GoogleTest program registered as one ctest entry with its label.
function(mz_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "MZ_SOURCE_DIR=${PROJECT_SOURCE_DIR};MZ_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# mz_add_bench(NAME name SOURCES ... LIBS ...)
function(mz_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${B_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
endfunction()
