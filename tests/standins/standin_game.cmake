# The stand-in game (see standin_game.cpp for its flags). Any test folder may include this file; the
# binary lands at ${MZ_STANDIN_GAME_PATH} under its game name.
include_guard(GLOBAL)
pkg_check_modules(MZ_STANDIN_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(mz_standin_game "${CMAKE_CURRENT_LIST_DIR}/standin_game.cpp")
target_link_libraries(mz_standin_game PRIVATE PkgConfig::MZ_STANDIN_XCB)
set_target_properties(mz_standin_game PROPERTIES
  OUTPUT_NAME "FPSAimTrainer-Win64-Shipping.exe"
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/standins")
set(MZ_STANDIN_GAME_PATH "${PROJECT_BINARY_DIR}/standins/FPSAimTrainer-Win64-Shipping.exe"
  CACHE INTERNAL "Path of the stand-in game binary")

# Test programs that run a process under the game's name, and the one that needs none running. ctest
# keeps the latter apart from all of them while the former still run side by side: each holds a lock of
# its own and the game-free program takes them all.
set(MZ_STANDIN_GAME_USERS capture_coordinator_xvfb_tests capture_export_xvfb_tests raw_input_xvfb_tests
  window_capture_xvfb_tests window_capture_backend_xvfb_tests platform_capture_xvfb_tests
  CACHE INTERNAL "Test programs that run a process under the game's name")
# mz_runs_standin_game(test) also builds the game before the test program and compiles its path in.
function(mz_runs_standin_game test)
  if(NOT test IN_LIST MZ_STANDIN_GAME_USERS)
    message(FATAL_ERROR "${test} runs the stand-in game: add it to MZ_STANDIN_GAME_USERS")
  endif()
  add_dependencies(${test} mz_standin_game)
  target_compile_definitions(${test} PRIVATE MZ_STANDIN_GAME_PATH="${MZ_STANDIN_GAME_PATH}")
  set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK "standin_game:${test}")
endfunction()
function(mz_needs_no_other_standin_game test)
  list(TRANSFORM MZ_STANDIN_GAME_USERS PREPEND "standin_game:" OUTPUT_VARIABLE locks)
  set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK ${locks})
endfunction()
