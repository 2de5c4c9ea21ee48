"""Driver package for FPGA signal boards (AWG, BDAC and ADC boards)."""
