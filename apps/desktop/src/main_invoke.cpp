// Runs the application's real setup without a window and invokes commands.
#include "app/run.hpp"

int main(int argc, char** argv) { return quilo::desktop::invoke_main(argc, argv); }
