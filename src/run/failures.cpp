// The failure table: the text of every refusal, failure and warning that DT writes on standard
// error, the usage text and the closing notice beside them, and the few functions that write
// them and end the run. The rest of the program calls these and never words a failure or
// picks its exit status. Every name a message carries goes out as shown_name() shows it.
#include "run.h"
#include "walk.h"

// The usage text, around the platform's arrow.
static const char usage_head[] = " Usage ";
static const char usage_text[] =
    " DT [-s|-d] <dir_path>\n"
    "\n"
    "      -s = Summary of <dir_path> only, in Kbytes (1024 bytes)\n"
    "      -d = Summary of <dir_path> and immediate sub-directories, in Kbytes\n"
    "\n"
    " The figures returned using -d or -s are the total Kbytes for each named\n"
    " directory and the sum of all of its sub-directories.\n"
    "\n"
    " If no argument is specified, DT will return the traditional detailed summary\n"
    " of <dir_path> and all sub-directories where the figures represent the total\n"
    " bytes in that directory only, similar to previous versions.\n";

// The refusals of the command line, each followed by its argument and the usage text.
static const char invalid_argument[] = "Invalid argument: ";
static const char invalid_start_dir[] = "Invalid start directory: ";

// A start directory that exists but cannot be searched at all, by `dir_trouble` value: no
// figure of it would be true, so there is no report, and the status is 1.
static const char* const start_trouble_texts[] = {
    "Start directory not readable: ",
    "Start directory not searchable: ",
};

// Written over the progress line when a redirected report is complete.
const char closing_notice[] = "Done! Output re-directed.";

// Memory ran short: also what DT.COM's start-up code writes (start.S) when DOS gives it a
// block too small to run in, since that is the same condition.
extern "C" const char out_of_memory_text[] = "\nOut of memory.  Aborting...\n\n";

// Written by DT.COM's start-up code alone, before anything else runs, on a processor older
// than the 386 that its compiled code needs. The other builds never refer to it.
extern "C" const char old_processor_text[] = "DT needs a 386 or later processor.\n";

// The failures that end a run midway, by `failure` value.
static const char* const abort_texts[] = {
    out_of_memory_text,
    "\nWrite failure on standard output.  Aborting...\n\n",
    "\nNumber format failure.  Aborting...\n\n",
    "\nDirectory searches out of order.  Aborting...\n\n",
    "\nDirectory changed during the walk.  Aborting...\n\n",
};
static_assert(sizeof abort_texts / sizeof abort_texts[0] == static_cast<int>(failure::tree_changed) + 1,
              "one text per failure");

// The warnings: the run goes on without the directory each names, or counts it as empty.
static const char path_too_long[] = "Path too long, not walked: ";
static const char* const dir_trouble_texts[] = {
    "Directory not readable, counted as empty: ",
    "Directory not searchable, counted as empty: ",
};
static_assert(sizeof dir_trouble_texts / sizeof dir_trouble_texts[0] ==
                  static_cast<int>(dir_trouble::not_searchable) + 1,
              "one text per trouble");
static_assert(sizeof start_trouble_texts / sizeof start_trouble_texts[0] ==
                  sizeof dir_trouble_texts / sizeof dir_trouble_texts[0],
              "one start text per trouble");

static void write_name(const char* name) { write_text(stderr_handle, shown_name(stderr_handle, name)); }

// Writes to standard error never end the run: there is nowhere left to report that failure.
void usage_exit()
{
    write_text(stderr_handle, usage_head);
    write_text(stderr_handle, report_arrow);
    write_text(stderr_handle, usage_text);
    exit_process(1);
}

// Message, argument, two line feeds: written in pieces, so an argument of any length is
// named whole without a buffer to outgrow.
[[noreturn]] static void refuse(const char* message, const char* argument)
{
    write_text(stderr_handle, message);
    write_name(argument);
    write_text(stderr_handle, "\n\n");
    usage_exit();
}

void refuse_argument(const char* argument) { refuse(invalid_argument, argument); }

void refuse_start_dir(const char* path) { refuse(invalid_start_dir, path); }

void abort_run(failure why)
{
    write_text(stderr_handle, abort_texts[static_cast<int>(why)]);
    exit_process(1);
}

void search_order_fault() { abort_run(failure::search_order); }

void memory_fault() { abort_run(failure::out_of_memory); }

void tree_changed_fault() { abort_run(failure::tree_changed); }

void report_dir_trouble(dir_trouble why, const char* dir)
{
    if (searching_start) {
        // Named as typed, like every other refusal of the start directory.
        write_text(stderr_handle, start_trouble_texts[static_cast<int>(why)]);
        write_name(start_dir.text());
        write_text(stderr_handle, "\n\n");
        exit_process(1);
    }
    write_text(stderr_handle, dir_trouble_texts[static_cast<int>(why)]);
    write_name(dir);
    write_text(stderr_handle, "\n");
}

void warn_path_too_long(const char* dir, const char* name)
{
    write_text(stderr_handle, path_too_long);
    write_name(dir);
    if (name != nullptr) {
        write_text(stderr_handle, "\\");
        write_name(name);
    }
    write_text(stderr_handle, "\n");
}
