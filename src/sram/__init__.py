from .sram import Sram
