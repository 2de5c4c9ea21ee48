# The answer decoder, compiled once for the client and the test module; it
# builds numpy values through numpy's C API.
tesk_shared(tesk_answer ${CMAKE_CURRENT_LIST_DIR}/zeltaremote_answer.cpp)
target_link_libraries(tesk_answer PUBLIC Python::NumPy)
tesk_module(src.awgdevice ${CMAKE_CURRENT_LIST_DIR}/awgdevice.cpp ${CMAKE_CURRENT_LIST_DIR}/awgdevice_py.cpp ${CMAKE_CURRENT_LIST_DIR}/awgdevice_impl.cpp)
tesk_module(src.l_bdacdriver ${CMAKE_CURRENT_LIST_DIR}/l_bdacdriver.cpp)
tesk_module(src.zeltaremote ${CMAKE_CURRENT_LIST_DIR}/zeltaremote.cpp ${CMAKE_CURRENT_LIST_DIR}/zeltaremote_impl.cpp ${CMAKE_CURRENT_LIST_DIR}/zeltaremote_answer.cpp)
