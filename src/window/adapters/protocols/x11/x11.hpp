// The X11 protocol client: local displays only, core protocol 11.0,
// little-endian, no heap allocation and no buffering.
//
//   display     DISPLAY and the server's socket
//   auth        the authority file and the entry for the display
//   connection  the connection record, handshake, transport, resource ids
//   requests    the seven requests the client sends
//   input       events, errors and replies
#pragma once

#include "src/window/adapters/protocols/x11/auth.hpp"
#include "src/window/adapters/protocols/x11/connection.hpp"
#include "src/window/adapters/protocols/x11/display.hpp"
#include "src/window/adapters/protocols/x11/input.hpp"
#include "src/window/adapters/protocols/x11/requests.hpp"
