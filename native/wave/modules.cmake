tesk_module(src.wave.waver ${CMAKE_CURRENT_LIST_DIR}/waver.cpp)
tesk_module(src.wave.samplewaver ${CMAKE_CURRENT_LIST_DIR}/samplewaver.cpp ${CMAKE_CURRENT_LIST_DIR}/samplewaver_impl.cpp ${CMAKE_CURRENT_LIST_DIR}/samplewaver_numpy.cpp)
