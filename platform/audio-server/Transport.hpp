// Where the audio server's socket lives and how whole messages move over it. Shared by the server,
// the client library and the test controls.
#pragma once

#include "Protocol.hpp"

#include <string>
#include <vector>

namespace korvalen::audio {

inline constexpr const char* kSocketName = "audio-server.sock";
inline constexpr const char* kLockName = "audio-server.lock";

// The private folder of this user's audio server: $KORVALEN_AUDIO_SERVER_DIR when set (tests run
// isolated servers side by side), else korvalen-audio under $XDG_RUNTIME_DIR, else
// /tmp/korvalen-audio-<uid>.
std::string ServerDirectory();
std::string SocketPath();

// Creates the folder if missing and checks that it is ours alone: a real directory (no symlink),
// owned by this user, mode 0700. Used by the server before it binds.
bool PreparePrivateDirectory(const std::string& dir, std::string& error);

// Writes one message; the optional descriptor rides along as SCM_RIGHTS. Never raises SIGPIPE.
bool SendMessage(int socket, uint32_t op, int32_t status, const std::vector<uint8_t>& payload,
                 int passFd = -1);

enum class ReceiveResult { Ok, Closed, TimedOut, Malformed };

// Reads one whole message. Malformed: wrong magic or a payload over kMaxPayload (the stream can no
// longer be trusted). TimedOut: the socket's receive timeout passed. A descriptor that came along is returned in receivedFd (else -1).
ReceiveResult ReceiveMessage(int socket, MessageHeader& header, std::vector<uint8_t>& payload,
                             int* receivedFd);

// Connects to the server's socket; -1 when there is none. Waits at most timeoutMs for a server
// that has not accepted yet, and gives the socket a reply timeout so that a stuck server cannot
// hang the caller forever.
int ConnectToServer(int timeoutMs, int replyTimeoutMs);

}  // namespace korvalen::audio
