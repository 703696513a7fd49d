# The fuzz targets' checks as one library: linked by the fuzz targets and by
# the test that replays the saved inputs (tests/fuzz_regression_test.cpp).
if(NOT TARGET orderboard_fuzz_checks)
  get_filename_component(ORDERBOARD_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  add_library(orderboard_fuzz_checks STATIC
    ${CMAKE_CURRENT_LIST_DIR}/decode_check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_model.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_check.cpp)
  orderboard_settings(orderboard_fuzz_checks)
  target_include_directories(orderboard_fuzz_checks PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(orderboard_fuzz_checks PUBLIC orderboard_server)
  # Where the seed corpora (corpus/<target>) and the saved crashing inputs
  # (regressions/<target>) live.
  target_compile_definitions(orderboard_fuzz_checks PUBLIC
    ORDERBOARD_FUZZ_DIR="${ORDERBOARD_FUZZ_DIR}")
endif()
