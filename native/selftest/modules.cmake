# A module that exists only for the tests of the shared layer; built under tests/.
# The answer decoder too, to be called with nothing between a test and it.
tesk_module(tests.native.tesk_selftest ${CMAKE_CURRENT_LIST_DIR}/tesk_selftest.cpp ${CMAKE_CURRENT_LIST_DIR}/../root/zeltaremote_answer.cpp)
