// Program entry: hands the command line and the environment to the request intake.
#include "entry.h"

int main(int argc, char** argv) { return orv::run_entry(argc, argv); }
