#pragma once

// The chat server's admission token reaches the client inside the server address
// ("--url ws://HOST:PORT/ws?token=SECRET"). Once the program has copied its arguments, the token
// is overwritten in its argument memory, so that other local users cannot read it with `ps` or
// from /proc/PID/cmdline.
namespace client {

/// Overwrites with 'x' the value of every "token" query parameter in `argv[1]` to
/// `argv[argc - 1]`. Any argument may hold an address (an option's value can look like
/// anything), so every one is looked at; the copies the program works with are unchanged.
void hide_admission_tokens(int argc, char** argv);

}  // namespace client
