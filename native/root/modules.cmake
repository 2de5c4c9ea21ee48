# Modules directly under src/.
tesk_module(src.zeltaremote ${CMAKE_CURRENT_LIST_DIR}/zeltaremote.cpp ${CMAKE_CURRENT_LIST_DIR}/zeltaremote_impl.cpp)
