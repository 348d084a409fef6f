// Put in front of every source of the image. Nothing there is imported, and saying so makes the compiler
// form every address relative to the instruction pointer instead of reading it from a table.
#pragma once

#ifndef __ASSEMBLER__
#pragma GCC visibility push(hidden)
#endif
