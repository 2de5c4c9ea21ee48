# ADC boards: result records, the demodulation-window table, the mixing table.
# adc_results_impl.cpp: byte work without Python; adc_buffers.cpp: the packets' and results' buffers.
tesk_module(src.adc.adc_results ${CMAKE_CURRENT_LIST_DIR}/adc_results.cpp ${CMAKE_CURRENT_LIST_DIR}/adc_buffers.cpp ${CMAKE_CURRENT_LIST_DIR}/adc_results_impl.cpp)
tesk_module(src.adc.adc_settings ${CMAKE_CURRENT_LIST_DIR}/adc_settings.cpp)
tesk_module(src.adc.adc_mixmap ${CMAKE_CURRENT_LIST_DIR}/adc_mixmap.cpp)
