"""Development tools: the board emulator, network-namespace helpers and the demo."""
