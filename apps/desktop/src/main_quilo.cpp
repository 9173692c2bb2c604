// The desktop application's process entry.
#include "app/run.hpp"

int main(int argc, char** argv) { return quilo::desktop::quilo_main(argc, argv); }
