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
