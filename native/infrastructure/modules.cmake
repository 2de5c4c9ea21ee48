# Board communication: the device base and its transports.
set(_infra ${CMAKE_CURRENT_LIST_DIR})
tesk_module(src.infrastructure.devicebase ${_infra}/devicebase.cpp ${_infra}/pyhelp.cpp ${_infra}/wire.cpp)
tesk_module(src.infrastructure.datagramsocket ${_infra}/datagramsocket.cpp ${_infra}/rxloop.cpp ${_infra}/pyhelp.cpp ${_infra}/wire.cpp)
tesk_module(src.infrastructure.framesocket ${_infra}/framesocket.cpp ${_infra}/rxloop.cpp ${_infra}/pyhelp.cpp ${_infra}/wire.cpp)
tesk_module(src.infrastructure.transparent ${_infra}/transparent.cpp ${_infra}/pyhelp.cpp ${_infra}/wire.cpp)
tesk_module(src.infrastructure.streamsocket ${_infra}/streamsocket.cpp ${_infra}/pyhelp.cpp ${_infra}/wire.cpp)
