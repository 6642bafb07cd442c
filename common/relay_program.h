#pragma once

// The program an outside agent is told to start as its local tool relays ("--browser-tools",
// "--plugin-tools" and the others): the running program itself, which answers those flags when it
// is the client. A host program that does not answer them (the server, whose office runs start
// agents) names another program once, for the rest of the process.

#include <string>

namespace common::relay_program {

/// The relay program's path as text (ill-formed UTF-8 replaced): the one named with `use`, else
/// the running program; empty when neither is known.
std::string path();

/// Names `program` as the relay program of every agent this process starts from now on.
void use(std::string program);

}  // namespace common::relay_program
