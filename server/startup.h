// The `server` program's entry: options, the three modes (runtime identity, office restore,
// serving) and the start-up sequence.
#pragma once

namespace server {

/// Runs the program with its command line and returns the exit status. Serving never returns
/// in normal operation.
int main(int argc, char** argv);

}  // namespace server
