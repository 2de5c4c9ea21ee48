tesk_module(src.awgdevice ${CMAKE_CURRENT_LIST_DIR}/awgdevice.cpp ${CMAKE_CURRENT_LIST_DIR}/awgdevice_py.cpp ${CMAKE_CURRENT_LIST_DIR}/awgdevice_impl.cpp)
tesk_module(src.l_bdacdriver ${CMAKE_CURRENT_LIST_DIR}/l_bdacdriver.cpp)
tesk_module(src.zeltaremote ${CMAKE_CURRENT_LIST_DIR}/zeltaremote.cpp ${CMAKE_CURRENT_LIST_DIR}/zeltaremote_impl.cpp ${CMAKE_CURRENT_LIST_DIR}/zeltaremote_answer.cpp)
