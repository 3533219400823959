// The one seam through which tests point the client at a fake server's
// sockets instead of the real servers' directory. Only the file that defines
// it and the tests include this header: the library and the program never
// call it.
#pragma once

namespace x11 {

// Local displays are looked for in directory from now on; nullptr restores
// x11::default_socket_directory. The string must outlive its use.
void setDisplaySocketDirectory(const char* directory);

}  // namespace x11
