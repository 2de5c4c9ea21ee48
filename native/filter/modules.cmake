tesk_module(src.filter.teskfilter ${CMAKE_CURRENT_LIST_DIR}/teskfilter.cpp ${CMAKE_CURRENT_LIST_DIR}/teskfilter_impl.cpp)
