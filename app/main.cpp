// The viewer's entry point.
#include "app/main_entry.h"

int main(int argc, char **argv) { return viewer_main(argc, argv); }
