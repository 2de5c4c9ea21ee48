# A module that exists only for the tests of the shared layer; built under tests/.
tesk_module(tests.native.tesk_selftest ${CMAKE_CURRENT_LIST_DIR}/tesk_selftest.cpp)
