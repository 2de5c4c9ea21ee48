tesk_module(src.sram.checksum ${CMAKE_CURRENT_LIST_DIR}/checksum.cpp)
