// Program entry: command line, CGI request intake, script loading and the run.
#ifndef ORV_ENTRY_H
#define ORV_ENTRY_H

namespace orv {

// Runs the whole process; returns the exit status.
int run_entry(int argc, char** argv);

}  // namespace orv

#endif
