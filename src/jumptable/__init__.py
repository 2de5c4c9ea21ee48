from .compiler import Compiler
from .seqcompiler import SeqCompiler
