tesk_module(src.jumptable.seqcompiler ${CMAKE_CURRENT_LIST_DIR}/seqcompiler.cpp)
