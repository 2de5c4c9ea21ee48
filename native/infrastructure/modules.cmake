# Board communication: the device base, its transports and the pass-through switch.
# wire.cpp: byte layouts and socket reads; pyhelp.cpp: shared Python-side helpers;
# rxloop.cpp: the typed receive loops of the UDP and raw-frame transports.
tesk_module(src.infrastructure.devicebase ${CMAKE_CURRENT_LIST_DIR}/devicebase.cpp ${CMAKE_CURRENT_LIST_DIR}/pyhelp.cpp ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
tesk_module(src.infrastructure.datagramsocket ${CMAKE_CURRENT_LIST_DIR}/datagramsocket.cpp ${CMAKE_CURRENT_LIST_DIR}/rxloop.cpp ${CMAKE_CURRENT_LIST_DIR}/pyhelp.cpp ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
tesk_module(src.infrastructure.framesocket ${CMAKE_CURRENT_LIST_DIR}/framesocket.cpp ${CMAKE_CURRENT_LIST_DIR}/rxloop.cpp ${CMAKE_CURRENT_LIST_DIR}/pyhelp.cpp ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
tesk_module(src.infrastructure.transparent ${CMAKE_CURRENT_LIST_DIR}/transparent.cpp ${CMAKE_CURRENT_LIST_DIR}/pyhelp.cpp ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
tesk_module(src.infrastructure.streamsocket ${CMAKE_CURRENT_LIST_DIR}/streamsocket.cpp ${CMAKE_CURRENT_LIST_DIR}/pyhelp.cpp ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
# Packet capture: the library's declarations, one capture device, the capture tasks.
tesk_module(src.infrastructure.tavo_types ${CMAKE_CURRENT_LIST_DIR}/tavo_types.cpp)
tesk_module(src.infrastructure.tavo_pcap ${CMAKE_CURRENT_LIST_DIR}/tavo_pcap.cpp ${CMAKE_CURRENT_LIST_DIR}/capture_loop.cpp)
tesk_module(src.infrastructure.task ${CMAKE_CURRENT_LIST_DIR}/task.cpp)
