// What the start-up code of a DOS test tool writes when DOS gives it too small a block or the
// processor is older than a 386. DT.COM takes these from its failure table, which the tools
// do not link; they say the same.
#pragma once

extern "C" const char out_of_memory_text[] = "\nOut of memory.  Aborting...\n\n";
extern "C" const char old_processor_text[] = "DT needs a 386 or later processor.\n";
