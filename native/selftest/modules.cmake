# A module that exists only for the tests of the shared layer; built under tests/.
pybind11_add_module(tesk_selftest MODULE ${CMAKE_CURRENT_LIST_DIR}/tesk_selftest.cpp)
target_link_libraries(tesk_selftest PRIVATE tesk_core)
target_compile_options(tesk_selftest PRIVATE ${TESK_WARNINGS} ${TESK_FPFLAGS})
set(_map "${CMAKE_CURRENT_BINARY_DIR}/exports/tesk_selftest.map")
file(CONFIGURE OUTPUT "${_map}" CONTENT "{ global: PyInit_tesk_selftest; local: *; };\n")
target_link_options(tesk_selftest PRIVATE "LINKER:--version-script=${_map}")
set_target_properties(tesk_selftest PROPERTIES
  OUTPUT_NAME tesk_selftest
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_SOURCE_DIR}/tests/native"
  LINK_DEPENDS "${_map}")
