tesk_module(src.l_bdacdriver ${CMAKE_CURRENT_LIST_DIR}/l_bdacdriver.cpp)
