#pragma once
// Inside sshx only: the SSH handshake and authentication that Connection::handshake runs before
// its owner thread takes the session over.

#include <libssh/libssh.h>

#include <string>

#include "core/result.h"
#include "sshx/connection.h"

namespace kelvane::sshx {

struct Authenticated {
  ssh_session session = nullptr;  // connected and authenticated, still blocking; owns the socket
  std::string server_version;
  HostKey host_key;
};

// Runs the handshake and authentication over `fd`, which it takes over: on failure the socket is
// closed and the error is the user-facing text.
Result<Authenticated> authenticate(int fd, const HandshakeConfig& config);

// Ends a session and closes its socket.
void end_session(ssh_session session);

}  // namespace kelvane::sshx
