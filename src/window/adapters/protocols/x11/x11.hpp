// The X11 protocol client: local and TCP displays, core protocol 11.0,
// little-endian, requests gathered in one fixed output buffer, no heap
// allocation (outside the resolution of a TCP display's host name).
//
//   display     DISPLAY and the server's socket (local, abstract or TCP)
//   auth        the authority file and the entry for the connection's peer
//   connection  the connection record, handshake, buffered transport, resource ids
//   requests    the requests the client sends, one send path for all
//   properties  what a top-level window tells the window manager about itself
//   input       events, errors, and the reply InternAtom waits for
#pragma once

#include "src/window/adapters/protocols/x11/auth.hpp"
#include "src/window/adapters/protocols/x11/connection.hpp"
#include "src/window/adapters/protocols/x11/display.hpp"
#include "src/window/adapters/protocols/x11/input.hpp"
#include "src/window/adapters/protocols/x11/properties.hpp"
#include "src/window/adapters/protocols/x11/requests.hpp"
