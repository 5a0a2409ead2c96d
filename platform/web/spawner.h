// The web machine as web/server.py's spawner (--spawner FD): each request on the
// SOCK_SEQPACKET socket FD names a run's directory and carries its descriptors; the run is
// cloned as a child of the spawner's parent, the server, and its pid is the reply
// (web/PROTOCOL.md, "Starting runs: the spawner"). The server's event loop then pays for
// two messages a run, not for a vfork's wait for exec.
#pragma once

namespace platform {

// Answers requests on socket until the server closes its end, then exits 0. The runs are
// started from program, the path the spawner itself was started as (its argv[0]), and
// take it as their argv[0].
[[noreturn]] void run_spawner(int socket, char* program);

}  // namespace platform
