#pragma once

namespace pelmar::app {

// The host's main function: loads the bundle and the main window, serves the socket, and runs
// the application until it terminates. Returns the process's exit status.
int applicationMain(int argc, char** argv);

}  // namespace pelmar::app
