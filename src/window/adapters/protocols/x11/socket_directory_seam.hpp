// The one seam through which tests point the client at a fake server's
// sockets instead of the real servers' directory. Nothing in the library or
// the program includes this header.
#pragma once

namespace x11 {

// Local displays are looked for in directory from now on; nullptr restores
// x11::default_socket_directory. The string must outlive its use.
void setDisplaySocketDirectory(const char* directory);

}  // namespace x11
